// JoinHandle<T>: the owner's view of a spawned task: await it from a task,
// wait for it from a plain thread, or abort it. Dropping the handle detaches
// the task, which keeps running.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvane/runtime/error.hpp"
#include "orvane/runtime/result.hpp"
#include "orvane/runtime/waker.hpp"

namespace orvane {

/// Why a task produced no value: it was aborted (or its runtime shut down), or
/// an exception escaped it.
class JoinError final : public Error {
 public:
  enum class Kind { Cancelled, Panicked };
  JoinError(Kind kind, std::optional<std::string> panic_message = std::nullopt)
      : kind_(kind), panic_message_(std::move(panic_message)) {}

  Kind kind() const noexcept { return kind_; }
  bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
  bool is_panic() const noexcept { return kind_ == Kind::Panicked; }
  /// The exception's text, when it had one.
  const std::optional<std::string>& panic_message() const noexcept { return panic_message_; }
  std::string message() const override { return is_cancelled() ? "task was cancelled" : "task panicked"; }

 private:
  Kind kind_;
  std::optional<std::string> panic_message_;
};

template <class T>
using JoinResult = Result<T, JoinError>;

namespace detail {

/// Refuses to block a thread that drives a runtime (it could be the one thread
/// that would unblock it).
void assert_may_block(const char* what);

/// Where a task's outcome waits for its owner.
template <class T>
class JoinState {
 public:
  void complete(JoinResult<T> result) {
    Waker waker;
    {
      std::lock_guard lock(mu_);
      result_.emplace(std::move(result));
      waker = std::move(waker_);
      cv_.notify_all();
    }
    if (waker) waker.wake();
  }

  bool finished() const {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }

  /// Registers the waiting task unless the outcome is already there.
  bool register_waker(Waker waker) {
    std::lock_guard lock(mu_);
    if (result_) return false;
    waker_ = std::move(waker);
    return true;
  }

  void unregister_waker() {
    Waker dropped;
    std::lock_guard lock(mu_);
    dropped = std::move(waker_);
  }

  JoinResult<T> take() {
    std::lock_guard lock(mu_);
    return take_locked();
  }

  JoinResult<T> wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return take_locked();
  }

 private:
  JoinResult<T> take_locked() {
    if (taken_) throw std::logic_error("a task's outcome was taken twice");
    taken_ = true;
    return std::move(*result_);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<JoinResult<T>> result_;
  Waker waker_;
  bool taken_ = false;
};

}  // namespace detail

template <class T>
class [[nodiscard]] JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(std::shared_ptr<detail::JoinState<T>> state, std::weak_ptr<detail::TaskCore> core)
      : state_(std::move(state)), core_(std::move(core)) {}

  bool valid() const noexcept { return static_cast<bool>(state_); }
  bool is_finished() const { return state_ && state_->finished(); }

  /// Aborts the task at its next suspension point. No effect on a finished task
  /// or a blocking task that already runs.
  void abort() const;

  /// Blocks this thread until the task ends. Not allowed on a runtime's worker thread.
  JoinResult<T> wait() {
    detail::assert_may_block("JoinHandle::wait");
    return state_->wait();
  }

  /// For the runtime's own combinators.
  detail::JoinState<T>& join_state() const noexcept { return *state_; }

  /// `co_await handle` waits for the task's outcome.
  auto operator co_await() & noexcept { return Awaiter{state_.get()}; }
  auto operator co_await() && noexcept { return Awaiter{state_.get()}; }

 private:
  struct Awaiter {
    detail::JoinState<T>* state;
    bool registered = false;

    bool await_ready() const { return state->finished(); }
    bool await_suspend(std::coroutine_handle<> h) {
      registered = state->register_waker(current_waker(h));
      return registered;
    }
    JoinResult<T> await_resume() {
      registered = false;
      return state->take();
    }
    ~Awaiter() {
      if (registered) state->unregister_waker();
    }
  };

  std::shared_ptr<detail::JoinState<T>> state_;
  std::weak_ptr<detail::TaskCore> core_;
};

}  // namespace orvane

#include "orvane/runtime/detail/task_core.hpp"

template <class T>
void orvane::JoinHandle<T>::abort() const {
  if (auto core = core_.lock()) core->request_abort();
}
