// Waiting on several sources at once without taking anything from them: a task
// polls its sources in a fixed order, and when none has anything it awaits
// wait_any(), which resumes it as soon as one of them may have.
#pragma once

#include <array>
#include <cstddef>

#include "orvane/runtime/waker.hpp"

namespace orvane {

/// A source of readiness: a channel that may hold a value, a socket that may be
/// readable, a deadline that may have passed.
class Readiness {
 public:
  virtual ~Readiness() = default;
  /// Arranges for `waker` to be woken when the source may have become ready.
  /// Returns true, without arming, when it is ready already.
  virtual bool arm(const Waker& waker) = 0;
  /// Withdraws an earlier arm; harmless when it fired or was never armed.
  virtual void disarm() noexcept = 0;
};

/// `co_await wait_any(a, b)`: resumes when any of the sources may be ready.
template <std::size_t N>
class [[nodiscard]] WaitAny {
 public:
  explicit WaitAny(std::array<Readiness*, N> sources) : sources_(sources) {}
  WaitAny(const WaitAny&) = delete;
  ~WaitAny() { disarm_all(); }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    auto waker = current_waker(h);
    for (std::size_t i = 0; i < N; ++i) {
      if (sources_[i]->arm(waker)) {
        armed_ = i;
        disarm_all();
        if (i == 0) return false;
        // A source armed above may have fired meanwhile, its wake already on
        // its way; carried on in this run, the task could take that wake at a
        // later, unrelated wait. Suspend and run again at once instead: a new
        // run makes every waker of this one stale.
        waker.wake();
        return true;
      }
    }
    armed_ = N;
    return true;
  }
  void await_resume() noexcept { disarm_all(); }

 private:
  void disarm_all() noexcept {
    for (std::size_t i = 0; i < armed_; ++i) sources_[i]->disarm();
    armed_ = 0;
  }

  std::array<Readiness*, N> sources_;
  std::size_t armed_ = 0;  // sources [0, armed_) are armed
};

template <class... Sources>
WaitAny<sizeof...(Sources)> wait_any(Sources&... sources) {
  return WaitAny<sizeof...(Sources)>(std::array<Readiness*, sizeof...(Sources)>{&sources...});
}

/// `co_await yield_now()`: suspends and lets every task already scheduled on
/// the runtime run before this one goes on. A loop whose steps all complete
/// at once uses it to give its thread away now and then; it also ends the
/// chain of nested resumptions that such steps build up on the stack.
class [[nodiscard]] YieldNow {
 public:
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { current_waker(h).wake(); }
  void await_resume() const noexcept {}
};

inline YieldNow yield_now() { return {}; }

}  // namespace orvane
