// SpinLock: the lock of a broadcast channel's state. What runs under it is a
// few loads and stores, so a waiter spins briefly and then yields its time
// slice (it never sleeps on the lock: an idle channel has no waiter, and a
// holder that was preempted gets the processor back). Releasing it is a plain
// store, where a std::mutex pays a second atomic read-modify-write per value.
#pragma once

#include <atomic>
#include <thread>

#include "orvane/runtime/detail/cpu_relax.hpp"

namespace orvane::detail {

class SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
  }
  void lock() noexcept {
    for (unsigned spins = 0; !try_lock(); ++spins) {
      if (spins < kSpins) {
        cpu_relax();
      } else {
        std::this_thread::yield();
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr unsigned kSpins = 64;
  std::atomic<bool> locked_{false};
};

}  // namespace orvane::detail
