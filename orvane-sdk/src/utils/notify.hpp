// Notify: a one-shot latch that orders the results of parallel jobs. Each job
// waits for its predecessor's latch before it delivers, then sets its own.
#pragma once

#include <condition_variable>
#include <mutex>

namespace orvane {

class Notify {
 public:
  /// Sets the latch for good and wakes whoever waits on it.
  void notify() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }

  /// Blocks the calling (non-runtime) thread until the latch is set; returns at
  /// once when it was set earlier.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return set_; });
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace orvane
