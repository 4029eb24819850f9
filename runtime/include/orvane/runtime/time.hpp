// Timers for tasks: sleep for a duration, and run a task with a time limit.
#pragma once

#include <chrono>
#include <memory>

#include "orvane/runtime/result.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/runtime/select.hpp"
#include "orvane/runtime/task.hpp"
#include "orvane/runtime/waker.hpp"

namespace orvane {

namespace detail {
struct TimerState;
std::shared_ptr<TimerState> start_timer(std::chrono::nanoseconds delay, Waker waker);
bool timer_fired(const TimerState& timer) noexcept;
void cancel_timer(TimerState& timer) noexcept;
}  // namespace detail

/// `co_await sleep(d)`: resumes the task after `d` on its runtime's clock.
/// Destroying the pending sleep cancels the timer.
class [[nodiscard]] Sleep {
 public:
  explicit Sleep(std::chrono::nanoseconds delay) : delay_(delay) {}
  Sleep(const Sleep&) = delete;
  ~Sleep() {
    if (timer_ && !detail::timer_fired(*timer_)) detail::cancel_timer(*timer_);
  }
  bool await_ready() const noexcept { return delay_.count() <= 0; }
  void await_suspend(std::coroutine_handle<> h) { timer_ = detail::start_timer(delay_, current_waker(h)); }
  void await_resume() const noexcept {}

 private:
  std::chrono::nanoseconds delay_;
  std::shared_ptr<detail::TimerState> timer_;
};

inline Sleep sleep(std::chrono::nanoseconds delay) { return Sleep(delay); }

/// A point in time as a source for wait_any.
class Deadline final : public Readiness {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(Clock::time_point at) : at_(at) {}
  Deadline(const Deadline&) = delete;
  ~Deadline() { disarm(); }

  bool passed() const { return Clock::now() >= at_; }
  bool arm(const Waker& waker) override {
    const auto now = Clock::now();
    if (now >= at_) return true;
    timer_ = detail::start_timer(at_ - now, waker);
    return false;
  }
  void disarm() noexcept override {
    if (timer_ && !detail::timer_fired(*timer_)) detail::cancel_timer(*timer_);
    timer_.reset();
  }

 private:
  Clock::time_point at_;
  std::shared_ptr<detail::TimerState> timer_;
};

/// The time limit of `timeout` ran out.
struct Elapsed {
  static const char* message() noexcept { return "deadline has elapsed"; }
};

namespace detail {

/// Waits for whichever comes first: the join handle's outcome or the timer.
template <class T>
struct RaceAwaiter {
  RaceAwaiter(JoinState<T>* s, std::chrono::nanoseconds d) : state(s), delay(d) {}
  RaceAwaiter(const RaceAwaiter&) = delete;

  JoinState<T>* state;
  std::chrono::nanoseconds delay;
  std::shared_ptr<TimerState> timer;
  bool registered = false;

  bool await_ready() { return state->finished(); }
  bool await_suspend(std::coroutine_handle<> h) {
    auto w = current_waker(h);
    registered = state->register_waker(w);
    if (!registered) return false;
    timer = start_timer(delay, std::move(w));
    return true;
  }
  bool await_resume() { return state->finished(); }
  ~RaceAwaiter() {
    if (registered) state->unregister_waker();
    if (timer && !timer_fired(*timer)) cancel_timer(*timer);
  }
};

}  // namespace detail

/// Runs `task` (as a task of its own on the current runtime) for at most
/// `limit`; on time-out the task is aborted and Elapsed returned.
template <class T>
Task<Result<T, Elapsed>> timeout(std::chrono::nanoseconds limit, Task<T> task) {
  auto handle = spawn(std::move(task));
  struct AbortOnExit {
    JoinHandle<T>& h;
    ~AbortOnExit() { h.abort(); }
  } guard{handle};
  bool finished = co_await detail::RaceAwaiter<T>(&handle.join_state(), limit);
  if (!finished) co_return err(Elapsed{});
  auto outcome = co_await handle;
  if (!outcome.ok()) {
    if (outcome.error().is_cancelled()) co_return err(Elapsed{});
    throw std::runtime_error(outcome.error().panic_message().value_or("task panicked"));
  }
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, Elapsed>();
  } else {
    co_return std::move(outcome).value();
  }
}

}  // namespace orvane
