// A single-use count-down latch for tests that start threads together or wait
// for another thread to reach a point.
//
// Not std::latch: mingw-w64's libstdc++ has no futex, and its atomic wait can
// lose a wake-up, which hangs a test under wine now and then.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace orvane::test {

/// std::latch's interface on a mutex and a condition variable.
class Latch {
 public:
  explicit Latch(std::ptrdiff_t expected) : count_(expected) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down(std::ptrdiff_t n = 1) {
    std::lock_guard lock(mutex_);
    count_ -= n;
    if (count_ <= 0) reached_.notify_all();
  }

  bool try_wait() const noexcept {
    std::lock_guard lock(mutex_);
    return count_ <= 0;
  }

  void wait() const {
    std::unique_lock lock(mutex_);
    reached_.wait(lock, [this] { return count_ <= 0; });
  }

  void arrive_and_wait(std::ptrdiff_t n = 1) {
    count_down(n);
    wait();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable reached_;
  std::ptrdiff_t count_;
};

}  // namespace orvane::test
