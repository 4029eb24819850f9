// Allocation of the shared records that decoders make one per packet
// (waveforms, sensor information, panic messages). Each thread keeps the
// last few blocks it freed and takes its next records from them, without an
// atomic operation or a trip through malloc's checks. Blocks beyond those
// wait in one of a few process-wide slots for the next record of their type,
// on any thread: each slot is one atomic pointer, taken by exchange, so there
// is no list to corrupt. At most `KEPT` blocks per type and thread, and
// `SLOTS` per type in the process, are kept; a thread's blocks go to the
// slots or back to the heap when it ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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

/// Blocks kept per thread and type.
inline constexpr std::size_t KEPT = 4;

// Into a free slot, or back to the heap.
template <class T>
void release(T* p) noexcept {
  for (auto& s : Slots<T>::slot) {
    if (s.load(std::memory_order_relaxed) != nullptr) continue;
    void* expected = nullptr;
    if (s.compare_exchange_strong(expected, p, std::memory_order_release, std::memory_order_relaxed)) return;
  }
  std::allocator<T>().deallocate(p, 1);
}

// The blocks of type T this thread freed last. Plain data, so that taking
// one is a single thread-local access with no guard (in a shared library
// each access is a call); the first block a thread keeps sets up the
// clean-up at its exit, and blocks freed after it are released.
template <class T>
struct Local {
  enum State : std::uint32_t { New, Open, Closed };
  T* blocks[KEPT];
  std::uint32_t count;
  State state;

  static Local& mine() noexcept {
    thread_local constinit Local local{};
    return local;
  }
};

template <class T>
struct LocalCleanup {
  Local<T>& local;
  LocalCleanup() noexcept : local(Local<T>::mine()) { local.state = Local<T>::Open; }
  ~LocalCleanup() {
    local.state = Local<T>::Closed;
    while (local.count > 0) release(local.blocks[--local.count]);
  }
  LocalCleanup(const LocalCleanup&) = delete;
  LocalCleanup& operator=(const LocalCleanup&) = delete;

  static void arm() noexcept { thread_local LocalCleanup cleanup; }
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
      Local<T>& local = Local<T>::mine();
      if (local.count > 0) return local.blocks[--local.count];
      for (auto& s : Slots<T>::slot) {
        if (s.load(std::memory_order_relaxed) == nullptr) continue;
        if (void* p = s.exchange(nullptr, std::memory_order_acquire)) return static_cast<T*>(p);
      }
    }
    return std::allocator<T>().allocate(n);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    Local<T>& local = Local<T>::mine();
    if (local.state == Local<T>::New) LocalCleanup<T>::arm();
    if (local.state == Local<T>::Open && local.count < KEPT) {
      local.blocks[local.count++] = p;
      return;
    }
    release(p);
  }

  template <class U>
  friend bool operator==(const Allocator&, const Allocator<U>&) noexcept {
    return true;
  }
};

/// Blocks of type T kept now: this thread's and the process-wide slots' (for tests).
template <class T>
std::size_t idle() noexcept {
  std::size_t n = Local<T>::mine().count;
  for (auto& s : Slots<T>::slot) n += s.load(std::memory_order_acquire) != nullptr;
  return n;
}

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
