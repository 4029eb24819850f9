// OneShot across threads, the semaphore's waiting line, sleep and timeout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane/runtime/oneshot.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/runtime/semaphore.hpp"
#include "orvane/runtime/time.hpp"
#include "support.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::DropLog;
using test::HostThread;
using test::Probe;

/// The outcome as "value N" or "error: <message>".
std::string describe(const Result<int, RecvError>& r) {
  return r.ok() ? "value " + std::to_string(r.value()) : "error: " + r.error().message();
}

// The receiver is taken by value, so the coroutine frame owns it for as long as the task waits.
Task<std::string> await_reply(OneShotReceiver<int> rx) { co_return describe(co_await rx); }

TEST(OneShotAsync, AWaitingTaskGetsTheValueOrChannelClosed) {
  struct Case {
    const char* name;
    bool send;
    const char* expected;
  };
  for (const auto& c : {Case{"value sent", true, "value 5"}, Case{"sender dropped", false, "error: channel closed"}}) {
    SCOPED_TRACE(c.name);
    Runtime rt({"oneshot-async", 1});
    auto [tx, rx] = oneshot<int>();
    auto h = rt.spawn(await_reply(std::move(rx)));
    // Settling first lets the task reach its co_await, so the send or the drop below has to wake a
    // waiting task instead of being found already done.
    test::settle(rt);
    EXPECT_FALSE(h.is_finished());
    if (c.send) {
      ASSERT_TRUE(tx.send(5).ok());
    } else {
      // The sender moves into a local that dies at the end of this block, closing the channel
      // unsent. Left in `tx`, it would live until the end of the iteration, and the wait below
      // would never return.
      auto gone = std::move(tx);
    }
    EXPECT_EQ(h.wait().value(), c.expected);
  }
}

Task<void> reply_from_task(OneShotSender<int> tx, bool send) {
  // When `send` is false the sender is destroyed unused along with the task, which the receiver
  // sees as a closed channel.
  if (send) (void)tx.send(9);
  co_return;
}

TEST(OneShotBlocking, APlainThreadWaitsForATaskToReplyOrGoAway) {
  struct Case {
    const char* name;
    bool send;
    const char* expected;
  };
  for (const auto& c : {Case{"task replies", true, "value 9"}, Case{"task drops the sender", false, "error: channel closed"}}) {
    SCOPED_TRACE(c.name);
    Runtime rt({"oneshot-block", 1});
    auto [tx, rx] = oneshot<int>();
    std::string got;
    // A plain reference, because a structured binding cannot portably be captured by a lambda.
    auto& receiving = rx;
    HostThread waiter([&got, &receiving] { got = describe(receiving.blocking_recv()); });
    ASSERT_TRUE(waiter.parked());
    EXPECT_TRUE(rt.spawn(reply_from_task(std::move(tx), c.send)).wait().ok());
    // `got` is an unguarded string written by the other thread; only the join makes it sound to
    // read here.
    waiter.join();
    EXPECT_EQ(got, c.expected);
  }
}

// Filled by tasks on the worker and read by the test thread, hence the lock. `get` returns a copy,
// so callers compare it without holding the mutex.
struct Order {
  std::mutex mu;
  std::vector<int> ids;
  std::vector<int> get() {
    std::lock_guard lock(mu);
    return ids;
  }
};

/// Acquires n permits, records `id`, and keeps the permits for good.
Task<void> take(Semaphore* sem, std::size_t n, int id, Order* order) {
  auto permit = co_await sem->acquire(n);
  {
    std::lock_guard lock(order->mu);
    order->ids.push_back(id);
  }
  // Without this the permit would hand its n back on destruction, and the counts the tests check
  // would no longer show what was consumed.
  permit.forget();
}

// Four single releases feed requests for 1, 2 and 1 permits, so the sum comes out even and nothing
// is left over at the end.
TEST(SemaphoreLine, WaitersAreServedInArrivalOrderByReleasesFromAPlainThread) {
  Runtime rt({"sem-fifo", 1});
  Semaphore sem(0);
  Order order;
  std::vector<JoinHandle<void>> hs;
  hs.push_back(rt.spawn(take(&sem, 1, 1, &order)));
  // Settling after each spawn puts that task in line before the next one starts, which fixes the
  // arrival order as 1, 2, 3.
  test::settle(rt);
  hs.push_back(rt.spawn(take(&sem, 2, 2, &order)));
  test::settle(rt);
  hs.push_back(rt.spawn(take(&sem, 1, 3, &order)));
  test::settle(rt);

  sem.release(1);
  ASSERT_TRUE(test::eventually([&] { return order.get().size() == 1; }));
  sem.release(1);
  // The second waiter needs two; the third, needing one, must not overtake it,
  // and neither may a non-waiting acquire.
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_FALSE(sem.try_acquire());
  // With the permit already held back this makes two, exactly what the second waiter needs. The
  // count returns to 0 and the third keeps waiting for the last release.
  sem.release(1);
  ASSERT_TRUE(test::eventually([&] { return order.get().size() == 2; }));
  EXPECT_EQ(sem.available(), 0u);
  sem.release(1);
  for (auto& h : hs) EXPECT_TRUE(h.wait().ok());
  EXPECT_EQ(order.get(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sem.available(), 0u);
}

TEST(SemaphoreLine, ACancelledWaiterGivesBackNothingAndTheNextMovesUp) {
  Runtime rt({"sem-cancel", 1});
  Semaphore sem(1);
  Order order;
  auto big = rt.spawn(take(&sem, 2, 1, &order));
  test::settle(rt);
  auto small = rt.spawn(take(&sem, 1, 2, &order));
  test::settle(rt);
  EXPECT_EQ(sem.available(), 1u);  // held back for the waiter in front

  // Once the request for 2 leaves the line, the single free permit covers the request for 1 behind
  // it, with no further release.
  big.abort();
  auto r = big.wait();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(small.wait().ok());
  EXPECT_EQ(order.get(), std::vector<int>{2});
  EXPECT_EQ(sem.available(), 0u);
}

// `victim` points at a handle owned by the test, which waits for this task before it uses or
// destroys that handle.
Task<void> release_then_abort(Semaphore* sem, const JoinHandle<void>* victim) {
  sem->release(1);
  victim->abort();
  co_return;
}

TEST(SemaphoreLine, PermitsGrantedToATaskAbortedBeforeItResumesComeBack) {
  Runtime rt({"sem-granted", 1});
  Semaphore sem(0);
  Order order;
  auto waiter = rt.spawn(take(&sem, 1, 1, &order));
  test::settle(rt);
  // On the one worker the waiter cannot resume between the grant and the abort.
  EXPECT_TRUE(rt.spawn(release_then_abort(&sem, &waiter)).wait().ok());
  auto r = waiter.wait();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(order.get().empty());
  // A count of 0 here would mean the permit had vanished with the aborted task.
  EXPECT_EQ(sem.available(), 1u);
}

Task<std::chrono::steady_clock::duration> timed_sleep(std::chrono::nanoseconds d) {
  // The clock starts inside the task, so time spent being spawned and queued cannot hide a sleep
  // that is too short.
  const auto start = std::chrono::steady_clock::now();
  co_await sleep(d);
  co_return std::chrono::steady_clock::now() - start;
}

TEST(Sleep, LastsAtLeastItsDuration) {
  Runtime rt({"sleep", 2});
  // For -1 and 0 the comparison below holds trivially; those cases check that the sleep ends at
  // all.
  for (auto d : {std::chrono::nanoseconds(-1), std::chrono::nanoseconds(0), std::chrono::nanoseconds(1ms),
                 std::chrono::nanoseconds(20ms)}) {
    SCOPED_TRACE(d.count());
    auto elapsed = rt.spawn(timed_sleep(d)).wait();
    ASSERT_TRUE(elapsed.ok());
    EXPECT_GE(elapsed.value(), d);
  }
}

Task<int> slow(std::shared_ptr<DropLog> log, std::atomic<bool>* after) {
  // Lives in the coroutine frame across the sleep, so its logged drop shows that the frame was
  // destroyed.
  Probe local(7, std::move(log));
  co_await sleep(1h);
  *after = true;
  co_return 1;
}

Task<int> quick() {
  co_await sleep(1ms);
  co_return 5;
}

Task<int> failing() {
  co_await sleep(1ms);
  throw std::runtime_error("inner boom");
  co_return 0;
}

Task<std::string> limited(std::chrono::nanoseconds limit, Task<int> task) {
  auto r = co_await timeout(limit, std::move(task));
  // Only an elapsed limit becomes text here. An exception from the inner task is rethrown by the
  // co_await above and ends this task as a panic.
  co_return r.ok() ? "value " + std::to_string(r.value()) : std::string(r.error().message());
}

TEST(Timeout, ElapsesOnALongWaitAndPassesAFasterResultThrough) {
  auto log = std::make_shared<DropLog>();
  std::atomic<bool> after{false};
  struct Case {
    const char* name;
    std::chrono::nanoseconds limit;
    Task<int> task;
    const char* expected;
  };
  Case cases[] = {
      {"limit elapses during a long sleep", 20ms, slow(log, &after), "deadline has elapsed"},
      {"an already finished task", 1h, ready(5), "value 5"},
      {"a task that sleeps briefly", 1h, quick(), "value 5"},
  };
  // Declared after `log`, `after` and `cases`, so it is destroyed before them and no task can
  // outlive the flag it points to.
  Runtime rt({"timeout", 2});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rt.spawn(limited(c.limit, std::move(c.task))).wait().value(), c.expected);
  }
  // The timed-out task was aborted: its local is gone and it never went on.
  ASSERT_TRUE(test::eventually([&] { return log->count(7) == 1; }));
  EXPECT_FALSE(after);

  // The inner task throws after 1ms, far inside the 1h limit, so the failure seen is its own
  // exception and not the deadline.
  auto panicked = rt.spawn(limited(1h, failing())).wait();
  ASSERT_FALSE(panicked.ok());
  EXPECT_EQ(panicked.error().panic_message(), "inner boom");
}

}  // namespace
}  // namespace orvane
