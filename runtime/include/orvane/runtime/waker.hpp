// Waker: the handle by which an event source (channel, timer, join handle)
// resumes the task that waits on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <coroutine>
#include <memory>

namespace orvane {

namespace detail {
class TaskCore;
}

class Waker {
 public:
  Waker() = default;
  Waker(std::shared_ptr<detail::TaskCore> core, std::uint64_t epoch) : core_(std::move(core)), epoch_(epoch) {}

  /// Schedules the task again; harmless if the task has moved on or finished.
  void wake() const;
  explicit operator bool() const noexcept { return static_cast<bool>(core_); }
  /// The slots a channel the task waits to send on should have free before
  /// it wakes the task (0: wake it as soon as its value is in).
  std::size_t send_wake_room() const noexcept;

 private:
  std::shared_ptr<detail::TaskCore> core_;
  std::uint64_t epoch_ = 0;
};

/// The waker of the task running on this thread, which is about to suspend in
/// `suspended` (where it will be resumed). Awaiting a runtime primitive outside
/// a spawned task is a programming error (std::logic_error).
Waker current_waker(std::coroutine_handle<> suspended);

/// True while this thread is resuming a spawned task.
bool in_task() noexcept;

/// Hands over at once the wakes this thread's task step gave tasks of other
/// runtimes, which otherwise go over when the step ends, and lets any worker
/// take the runs queued behind this step on its worker. Call it before a step
/// runs code that may wait for one of those tasks (a host's callback).
void release_held_wakes();

/// Marks a step's call into host code, which may wait for tasks before it
/// returns: hands over what the step woke (release_held_wakes) and, while it
/// lives, sends every wake this thread gives where a worker takes it at once
/// instead of holding it behind the step.
class HostCallScope {
 public:
  HostCallScope();
  ~HostCallScope();
  HostCallScope(const HostCallScope&) = delete;
  HostCallScope& operator=(const HostCallScope&) = delete;

 private:
  bool previous_;
};

}  // namespace orvane
