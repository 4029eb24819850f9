// The scheduling state of one spawned task. Internal to the runtime: user code
// sees only Task, JoinHandle and Waker.
#pragma once

#include <atomic>
#include <cstddef>
#include <coroutine>
#include <cstdint>
#include <memory>

#include "orvane/logging/log.hpp"

namespace orvane::detail {

class Scheduler;

/// One spawned task. Only `run` ever resumes the task's frames, so a task is
/// never resumed on two threads at once; wakers only change the state and post.
///
/// The state word packs an epoch (bumped at every run) with the phase. A waker
/// carries the epoch in which it was made, so a wake that arrives after the task
/// has moved on (a cancelled timer, the loser of a race) is ignored.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore(std::shared_ptr<Scheduler> scheduler, log::SpanRef span);
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  /// `self` is an owning reference to this task (the waker's).
  void wake(std::uint64_t epoch, const std::shared_ptr<TaskCore>& self);
  /// Abort takes effect at the next suspension point; no further task code runs.
  void request_abort();
  /// Runs one step of the task; called by the scheduler only, which passes
  /// its owning reference.
  void run(const std::shared_ptr<TaskCore>& self);
  /// Destroys the frames of a task that will never run again (runtime shutdown).
  void shutdown();

  bool finished() const noexcept;

  /// Where the next run continues: the innermost coroutine that suspended.
  void set_resume_point(std::coroutine_handle<> h) noexcept { resume_point_ = h; }

  /// See set_send_wake_room.
  void set_send_wake_room(std::size_t room) noexcept { send_wake_room_.store(room, std::memory_order_relaxed); }
  std::size_t send_wake_room() const noexcept { return send_wake_room_.load(std::memory_order_relaxed); }

 protected:
  std::coroutine_handle<> resume_point_;

  /// Resumes the task; true when it has run to its end.
  virtual bool resume_frames() = 0;
  /// Records the outcome of a finished task and releases its frames.
  virtual void finish() = 0;
  /// Releases the frames of an unfinished task and records that it was cancelled.
  virtual void cancel() = 0;

 private:
  enum Phase : std::uint64_t { kIdle = 0, kScheduled = 1, kRunning = 2, kNotified = 3, kComplete = 4 };
  static constexpr std::uint64_t pack(std::uint64_t epoch, Phase p) { return (epoch << 3) | p; }
  static constexpr std::uint64_t epoch_of(std::uint64_t s) { return s >> 3; }
  static constexpr Phase phase_of(std::uint64_t s) { return static_cast<Phase>(s & 7); }

  void complete();

  std::atomic<std::uint64_t> state_;
  std::atomic<bool> abort_requested_{false};
  std::atomic<std::size_t> send_wake_room_{0};
  std::shared_ptr<Scheduler> scheduler_;
  log::SpanRef span_;

  friend class Scheduler;
};

/// The task being resumed on this thread, and the epoch of that resumption.
TaskCore* current_task_core() noexcept;

/// For the sends of the running task that wait on a full channel from now on:
/// once its value is in, the task is woken only when the receiver has freed
/// `room` more slots (0: at once), or half the channel if that is fewer. For
/// a task that holds at least that many more values for the same channel,
/// which it could not push any sooner: the receiver's takes then wake it once
/// per batch instead of once per value, and it still gets through its values
/// after as many takes as before.
void set_send_wake_room(std::size_t room) noexcept;
std::uint64_t current_task_epoch() noexcept;

}  // namespace orvane::detail
