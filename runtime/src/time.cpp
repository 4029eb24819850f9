#include "orvane/runtime/time.hpp"

#include <asio/steady_timer.hpp>
#include <atomic>

#include "orvane/runtime/detail/task_core.hpp"

namespace orvane::detail {

struct TimerState {
  explicit TimerState(asio::io_context& ioc) : timer(ioc) {}
  asio::steady_timer timer;
  std::atomic<bool> fired{false};
};

std::shared_ptr<TimerState> start_timer(std::chrono::nanoseconds delay, Waker waker) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) throw std::logic_error("a timer was started outside of a runtime");
  auto state = std::make_shared<TimerState>(rt->io_context());
  state->timer.expires_after(delay);
  // The handler keeps the state alive; a cancelled wait still runs it, and the
  // stale wake it makes is ignored by the task.
  state->timer.async_wait([state, waker = std::move(waker)](const std::error_code& ec) {
    if (!ec) state->fired.store(true, std::memory_order_release);
    waker.wake();
  });
  return state;
}

bool timer_fired(const TimerState& timer) noexcept { return timer.fired.load(std::memory_order_acquire); }

void cancel_timer(TimerState& timer) noexcept { timer.timer.cancel(); }

}  // namespace orvane::detail
