// Allocation of the shared records that decoders make one per packet
// (waveforms, sensor information, panic messages). The larger ones are beyond
// the sizes malloc serves from its per-thread caches, so every packet paid a
// trip through its general free lists; here a freed block waits in one of a
// few process-wide slots for the next record of its type. Any thread may free
// a record and any thread may take a slot: each slot is one atomic pointer,
// taken by exchange, so there is no list to corrupt and nothing per thread to
// clean up at its exit. At most `SLOTS` blocks per type are kept.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace orvane::packet::pool {

inline constexpr std::size_t SLOTS = 8;

template <class T>
struct Slots {
  // Blocks of sizeof(T), each taken with acquire and deposited with release,
  // so a record's last writes happen before its block is reused.
  alignas(64) static inline std::atomic<void*> slot[SLOTS]{};
};

template <class T>
class Allocator {
 public:
  using value_type = T;

  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == 1) {
      for (auto& s : Slots<T>::slot) {
        if (s.load(std::memory_order_relaxed) == nullptr) continue;
        if (void* p = s.exchange(nullptr, std::memory_order_acquire)) return static_cast<T*>(p);
      }
    }
    return std::allocator<T>().allocate(n);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1) {
      for (auto& s : Slots<T>::slot) {
        if (s.load(std::memory_order_relaxed) != nullptr) continue;
        void* expected = nullptr;
        if (s.compare_exchange_strong(expected, p, std::memory_order_release, std::memory_order_relaxed)) return;
      }
    }
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  friend bool operator==(const Allocator&, const Allocator<U>&) noexcept {
    return true;
  }
};

/// A shared record whose every byte the caller writes: members without a
/// default initializer are left as they are.
template <class T>
std::shared_ptr<T> make_for_overwrite() {
  return std::allocate_shared_for_overwrite<T>(Allocator<T>());
}

/// A shared record, value-initialized.
template <class T>
std::shared_ptr<T> make() {
  return std::allocate_shared<T>(Allocator<T>());
}

}  // namespace orvane::packet::pool
