// OneShot<T>: a channel for exactly one value, used for replies. The sender can
// tell whether the receiver is still there; a sender dropped without a value
// ends the receiver's wait with a "channel closed" error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "orvane/runtime/error.hpp"
#include "orvane/runtime/result.hpp"
#include "orvane/runtime/waker.hpp"

namespace orvane {

/// The sending side went away without a value (or the value was taken already).
class RecvError final : public Error {
 public:
  std::string message() const override { return "channel closed"; }
};

namespace detail {
void assert_may_block(const char* what);

template <class T>
class OneShotState {
 public:
  /// Fails, handing the value back, when the receiver is gone.
  bool send(T& value) {
    Waker w;
    {
      std::lock_guard lock(mu_);
      if (receiver_gone_.load(std::memory_order_relaxed)) return false;
      value_.emplace(std::move(value));
      done_ = true;
      w = std::move(waker_);
      cv_.notify_all();
    }
    w.wake();
    return true;
  }

  void drop_sender() {
    Waker w;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      w = std::move(waker_);
      cv_.notify_all();
    }
    w.wake();
  }

  void drop_receiver() {
    std::optional<T> dropped;
    Waker w;
    std::lock_guard lock(mu_);
    receiver_gone_.store(true, std::memory_order_release);
    dropped.swap(value_);
    w = std::move(waker_);
  }

  bool receiver_gone() const noexcept { return receiver_gone_.load(std::memory_order_acquire); }

  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }

  /// Registers the waker unless the outcome is there; true when it must wait.
  bool register_waker(Waker w) {
    std::lock_guard lock(mu_);
    if (done_) return false;
    waker_ = std::move(w);
    return true;
  }

  void unregister_waker() {
    Waker dropped;
    std::lock_guard lock(mu_);
    dropped = std::move(waker_);
  }

  Result<T, RecvError> take() {
    std::lock_guard lock(mu_);
    return take_locked();
  }

  Result<T, RecvError> wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return take_locked();
  }

 private:
  Result<T, RecvError> take_locked() {
    if (!value_) return err(RecvError{});
    Result<T, RecvError> out(std::move(*value_));
    value_.reset();
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool done_ = false;
  std::atomic<bool> receiver_gone_{false};
  Waker waker_;
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    OneShotSender moved(std::move(other));
    std::swap(state_, moved.state_);
    return *this;
  }
  ~OneShotSender() {
    if (state_) state_->drop_sender();
  }

  /// Delivers the value; fails with the value back when the receiver is gone.
  Result<void, T> send(T value) {
    auto state = std::move(state_);
    if (!state || !state->send(value)) return err(std::move(value));
    return {};
  }

  /// True once the receiving side has been released.
  bool is_closed() const noexcept { return !state_ || state_->receiver_gone(); }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    OneShotReceiver moved(std::move(other));
    std::swap(state_, moved.state_);
    return *this;
  }
  ~OneShotReceiver() {
    if (state_) state_->drop_receiver();
  }

  /// `co_await receiver` yields the value or RecvError.
  auto operator co_await() noexcept { return Awaiter{state_.get()}; }

  /// Blocks this thread; refused on a thread that drives a runtime.
  Result<T, RecvError> blocking_recv() {
    detail::assert_may_block("blocking receive");
    if (!state_) return err(RecvError{});  // closed: as the awaiter does
    return state_->wait();
  }

  /// The value if it is there; RecvError also while it has not arrived yet.
  std::optional<Result<T, RecvError>> try_recv() {
    if (!state_) return Result<T, RecvError>(err(RecvError{}));
    if (!state_->done()) return std::nullopt;
    return state_->take();
  }

  /// Tells the sender that nobody waits any more.
  void close() {
    if (state_) std::exchange(state_, nullptr)->drop_receiver();
  }

 private:
  struct Awaiter {
    detail::OneShotState<T>* state;
    bool registered = false;
    ~Awaiter() {
      if (registered) state->unregister_waker();
    }
    bool await_ready() { return state == nullptr || state->done(); }
    bool await_suspend(std::coroutine_handle<> h) {
      registered = state->register_waker(current_waker(h));
      return registered;
    }
    Result<T, RecvError> await_resume() {
      registered = false;
      if (state == nullptr) return err(RecvError{});
      return state->take();
    }
  };

  std::shared_ptr<detail::OneShotState<T>> state_;
};

/// A new one-shot channel: (sender, receiver).
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace orvane
