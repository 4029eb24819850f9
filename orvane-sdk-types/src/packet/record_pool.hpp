// Allocation of the shared records that decoders make one per packet
// (waveforms, sensor information, panic messages). Each thread keeps the
// last few blocks it freed and takes its next records from them, without a
// trip through malloc's checks. Blocks beyond those wait in one of a few
// process-wide slots for the next record of their type, on any thread: each
// slot is one atomic pointer, taken by exchange, so there is no list to
// corrupt. At most `KEPT` blocks per type and thread, `CACHED` per type in
// all threads together, and `SLOTS` per type in the slots are kept. A thread
// reserves its share of `CACHED` one block at a time, the first time it keeps
// that many, and holds the reservation while it lives: taking and giving back
// a block of its own touches no shared counter. Nothing runs at a thread's
// exit (a thread-local destructor would keep a host's dlclose from unloading
// the library, and under mingw runs on freed storage): the reservation and
// blocks of an ended thread stay counted and are never used again.
// Under AddressSanitizer threads keep none, so that its leak checker sees
// every block and its checks see most reuse.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "thread_shelf.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_RECORD_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_RECORD_CACHE 0
#endif
#endif
#ifndef ORVANE_RECORD_CACHE
#define ORVANE_RECORD_CACHE 1
#endif

namespace orvane::packet::pool {

inline constexpr std::size_t SLOTS = 8;

template <class T>
struct Slots {
  // Blocks of sizeof(T), each taken with acquire and deposited with release,
  // so a record's last writes happen before its block is reused.
  alignas(64) static inline std::atomic<void*> slot[SLOTS]{};
};

/// Blocks kept per thread and type.
inline constexpr std::size_t KEPT = ORVANE_RECORD_CACHE ? 4 : 0;
/// Blocks kept per type in all threads together, ended ones included.
inline constexpr std::size_t CACHED = ORVANE_RECORD_CACHE ? 64 : 0;

template <class T>
struct Cached {
  // Blocks of type T that threads have reserved to keep; a bound only, so relaxed.
  alignas(64) static inline constinit std::atomic<std::size_t> count{0};
};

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

// The blocks of type T this thread freed last.
template <class T>
using Local = ThreadShelf<T*, KEPT, T>;
static_assert(std::is_trivially_destructible_v<Local<int>>);

template <class T>
class Allocator {
 public:
  using value_type = T;

  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == 1) {
      if constexpr (KEPT > 0) {
        if (T* p = Local<T>::mine().take()) return p;
      }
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
    if constexpr (KEPT > 0) {
      if (Local<T>::mine().keep(p, Cached<T>::count, CACHED)) return;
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

/// A shared record, value-initialized, or built from `args`.
template <class T, class... Args>
std::shared_ptr<T> make(Args&&... args) {
  return std::allocate_shared<T>(Allocator<T>(), std::forward<Args>(args)...);
}

}  // namespace orvane::packet::pool
