// StopSignal: raised once, when whoever owns a runtime begins to stop it. A
// task that waits for work which may never end (a blocking job stuck in the
// kernel on a file system that stopped answering) waits for that work or for
// this signal, whichever comes first.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "orvane/runtime/join_handle.hpp"
#include "orvane/runtime/select.hpp"
#include "orvane/runtime/task.hpp"

namespace orvane {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  /// Raises the signal and wakes every task waiting on it; later calls do nothing.
  void raise() {
    std::vector<std::pair<const void*, Waker>> woken;
    {
      std::lock_guard lock(mu_);
      if (raised_) return;
      raised_ = true;
      woken.swap(watchers_);
    }
    raised_cv_.notify_all();
    for (auto& [key, waker] : woken) waker.wake();
  }

  bool raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }

  /// Blocks this thread (not one that drives a runtime) for at most `timeout`
  /// or until the signal is raised; whether it is raised.
  template <class Rep, class Period>
  bool raised_within(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return raised_cv_.wait_for(lock, timeout, [this] { return raised_; });
  }

  /// One task's wait on the signal, for wait_any.
  class Watch final : public Readiness {
   public:
    explicit Watch(StopSignal& signal) : signal_(signal) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() override { disarm(); }

    bool arm(const Waker& waker) override { return signal_.arm(this, waker); }
    void disarm() noexcept override { signal_.disarm(this); }

   private:
    StopSignal& signal_;
  };

 private:
  bool arm(const void* key, const Waker& waker) {
    std::lock_guard lock(mu_);
    if (raised_) return true;
    watchers_.emplace_back(key, waker);
    return false;
  }

  void disarm(const void* key) noexcept {
    Waker dropped;  // released after the lock
    std::lock_guard lock(mu_);
    auto it = std::find_if(watchers_.begin(), watchers_.end(), [&](const auto& w) { return w.first == key; });
    if (it == watchers_.end()) return;
    dropped = std::move(it->second);
    watchers_.erase(it);
  }

  mutable std::mutex mu_;
  mutable std::condition_variable raised_cv_;
  bool raised_ = false;
  std::vector<std::pair<const void*, Waker>> watchers_;
};

namespace detail {

/// A join handle's outcome as a source for wait_any.
template <class T>
class JoinReadiness final : public Readiness {
 public:
  explicit JoinReadiness(JoinState<T>& state) : state_(state) {}
  bool arm(const Waker& waker) override { return !state_.register_waker(waker); }
  void disarm() noexcept override { state_.unregister_waker(); }

 private:
  JoinState<T>& state_;
};

}  // namespace detail

/// The job's outcome, or nothing once `stop` is raised before the job ends;
/// the job then goes on without anyone waiting for it.
template <class T>
Task<std::optional<JoinResult<T>>> join_unless_stopped(JoinHandle<T>& job, StopSignal& stop) {
  for (;;) {
    if (job.is_finished()) co_return job.join_state().take();
    if (stop.raised()) co_return std::nullopt;
    detail::JoinReadiness<T> done(job.join_state());
    StopSignal::Watch stopping(stop);
    co_await wait_any(done, stopping);
  }
}

}  // namespace orvane
