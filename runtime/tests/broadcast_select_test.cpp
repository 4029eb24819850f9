// The broadcast channel and waiting on several sources at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "orvane/runtime/bounded_channel.hpp"
#include "orvane/runtime/broadcast_channel.hpp"
#include "orvane/runtime/oneshot.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/runtime/select.hpp"
#include "orvane/runtime/time.hpp"
#include "orvane/test/latch.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Channel = BroadcastChannel<std::shared_ptr<int>>;

Task<std::vector<int>> drain(Channel::Receiver rx) {
  std::vector<int> out;
  while (auto v = co_await rx.recv()) out.push_back(**v);
  co_return out;
}

// block_on takes a task; a send is an awaitable of its own.
Task<Channel::Sender::SendResult> sent(const Channel::Sender& tx, int v) { co_return co_await tx.send(std::make_shared<int>(v)); }

class BroadcastTest : public ::testing::Test {
 protected:
  Runtime rt_{Runtime::Options{"bcast", 2}};
};

TEST_F(BroadcastTest, SendOutcomes) {
  auto [tx, inactive] = Channel::create(8);
  // Nobody active: the value comes back at once.
  auto none = rt_.block_on(sent(tx, 1));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, BroadcastSendError<std::shared_ptr<int>>::Kind::NoReceivers);
  EXPECT_EQ(*none.error().value, 1);

  auto rx = inactive.activate();
  EXPECT_TRUE(rt_.block_on(sent(tx, 2)).ok());
  tx.close();
  auto closed = rt_.block_on(sent(tx, 3));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, BroadcastSendError<std::shared_ptr<int>>::Kind::Closed);
  // What was queued before the close is still delivered, then the end.
  EXPECT_EQ(rt_.block_on(drain(std::move(rx))), std::vector<int>{2});
}

TEST_F(BroadcastTest, EveryReceiverSeesEverythingSentAfterItsActivation) {
  auto [tx, inactive] = Channel::create(8);
  auto early = inactive.activate();
  ASSERT_TRUE(rt_.block_on(sent(tx, 1)).ok());
  auto late = inactive.activate();
  ASSERT_TRUE(rt_.block_on(sent(tx, 2)).ok());
  tx.close();
  EXPECT_EQ(rt_.block_on(drain(std::move(early))), (std::vector<int>{1, 2}));
  EXPECT_EQ(rt_.block_on(drain(std::move(late))), (std::vector<int>{2}));
}

TEST_F(BroadcastTest, SlowestReceiverPacesTheSenderAndDroppedReceiversReleaseSlots) {
  auto [tx, inactive] = Channel::create(8);
  auto fast = rt_.spawn(drain(inactive.activate()));
  std::optional<Channel::Receiver> slow(inactive.activate());
  auto sender = rt_.spawn([](Channel::Sender tx) -> Task<int> {
    int sent = 0;
    for (int i = 0; i < 20; ++i) {
      if ((co_await tx.send(std::make_shared<int>(i))).ok()) ++sent;
    }
    co_return sent;
  }(tx));
  // The slow receiver takes nothing: the sender stops after 8.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sender.is_finished());
  EXPECT_EQ(tx.len(), 8u);
  // Dropping it releases its share; the sender finishes.
  slow.reset();
  EXPECT_EQ(sender.wait().value(), 20);
  tx.close();
  auto got = fast.wait().value();
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

// What recv_queued gives stays queued, and keeps the sender out of its room,
// until the receiver's next take or its end releases it; a value another
// receiver still waits for is copied, the last one's share is moved.
TEST_F(BroadcastTest, ValuesTakenTogetherKeepTheirRoomUntilReleased) {
  auto ends = Channel::create(4);
  auto& tx = ends.first;
  auto& inactive = ends.second;
  std::optional<Channel::Receiver> all(inactive.activate());
  auto one = inactive.activate();
  const auto offer = [&tx](int v) {
    auto value = std::make_shared<int>(v);
    return tx.try_send(value);
  };
  using Offer = Channel::Sender::Offer;
  const auto values = [](const std::vector<std::shared_ptr<int>>& items) {
    std::vector<int> out;
    for (const auto& p : items) out.push_back(*p);
    return out;
  };
  std::vector<std::shared_ptr<int>> held;
  const auto take_queued = [&]() { return rt_.block_on([](Channel::Receiver& rx, std::vector<std::shared_ptr<int>>& out) -> Task<bool> {
                                     co_return co_await rx.recv_queued(out);
                                   }(*all, held)); };
  const auto take_one = [&]() {
    return rt_.block_on([](Channel::Receiver& rx) -> Task<int> { co_return **(co_await rx.recv()); }(one));
  };

  for (int v = 1; v <= 3; ++v) ASSERT_EQ(offer(v), Offer::Queued);
  ASSERT_TRUE(take_queued());
  EXPECT_EQ(values(held), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(held[0].use_count(), 2);  // `one` has yet to take it: copied
  EXPECT_EQ(tx.len(), 3u);
  EXPECT_EQ(offer(4), Offer::Queued);
  EXPECT_EQ(offer(5), Offer::Full);

  // `one` takes all four; what `all` holds still counts.
  for (int v = 1; v <= 4; ++v) EXPECT_EQ(take_one(), v);
  EXPECT_EQ(offer(5), Offer::Full);
  // Releasing the first of them makes room for one.
  all->release_queued(1);
  EXPECT_EQ(tx.len(), 3u);
  EXPECT_EQ(offer(5), Offer::Queued);

  // The next take releases 2 and 3, moves the last share of 4 and copies 5.
  ASSERT_TRUE(take_queued());
  EXPECT_EQ(values(held), (std::vector<int>{4, 5}));
  EXPECT_EQ(held[0].use_count(), 1);
  EXPECT_EQ(held[1].use_count(), 2);
  EXPECT_EQ(tx.len(), 2u);

  // A receiver that ends holding values releases them.
  all.reset();
  EXPECT_EQ(tx.len(), 1u);
  EXPECT_EQ(offer(6), Offer::Queued);
  tx.close();
  EXPECT_EQ(rt_.block_on(drain(std::move(one))), (std::vector<int>{5, 6}));
}

// The end comes to a receiver that takes everything once it has released
// what it took last.
TEST_F(BroadcastTest, TakingEverythingEndsAfterTheLastValues) {
  auto [tx, inactive] = Channel::create(8);
  auto rx = inactive.activate();
  auto reader = rt_.spawn([](Channel::Receiver rx) -> Task<std::vector<int>> {
    std::vector<int> got;
    std::vector<std::shared_ptr<int>> items;
    while (co_await rx.recv_queued(items)) {
      for (const auto& p : items) got.push_back(*p);
    }
    co_return got;
  }(std::move(rx)));
  auto writer = rt_.spawn([](Channel::Sender tx) -> Task<void> {
    for (int i = 0; i < 100; ++i) (void)co_await tx.send(std::make_shared<int>(i));
    tx.close();
  }(tx));
  (void)writer.wait();
  auto got = reader.wait().value();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

// A send that finds the queue full goes on waiting; aborting it there queues
// nothing, and one woken by room offers again, in its turn.
TEST_F(BroadcastTest, ASendThatWaitsForRoomQueuesOnlyOnceAwaitedToTheEnd) {
  auto [tx, inactive] = Channel::create(1);
  auto rx = inactive.activate();
  ASSERT_TRUE(rt_.block_on(sent(tx, 1)).ok());
  auto waiting_send = [](Channel::Sender tx, int v, orvane::test::Latch& about_to_send) -> Task<bool> {
    about_to_send.count_down();
    co_return (co_await tx.send(std::make_shared<int>(v))).ok();
  };
  // Aborted once it has offered (the abort takes effect at its suspension).
  orvane::test::Latch first(1);
  auto aborted = rt_.spawn(waiting_send(tx, 2, first));
  first.wait();
  aborted.abort();
  auto outcome = aborted.wait();
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().is_cancelled());
  EXPECT_EQ(tx.len(), 1u);

  orvane::test::Latch second(1);
  auto woken = rt_.spawn(waiting_send(tx, 3, second));
  second.wait();
  auto take = [](Channel::Receiver& rx) -> Task<int> { co_return **(co_await rx.recv()); };
  EXPECT_EQ(rt_.block_on(take(rx)), 1);
  EXPECT_TRUE(woken.wait().value());
  tx.close();
  EXPECT_EQ(rt_.block_on(drain(std::move(rx))), std::vector<int>{3});
}

TEST_F(BroadcastTest, WaitAnyWakesForTheFirstReadySource) {
  auto [tx, rx] = BoundedChannel<int>::create(4);
  // A deadline in the past is ready at once; a far one never fires here.
  auto result = rt_.block_on([](BoundedChannel<int>::Receiver& rx, BoundedChannel<int>::Sender& tx) -> Task<int> {
    auto ready = rx.readiness();
    {
      Deadline far(Deadline::Clock::now() + 1h);
      // Nothing queued yet: a value sent from another task wakes us.
      auto pending = spawn([](BoundedChannel<int>::Sender tx) -> Task<void> {
        co_await sleep(10ms);
        (void)tx.try_send(5);
      }(tx));
      co_await wait_any(ready, far);
      (void)co_await pending;
    }
    auto v = rx.try_recv();
    Deadline past(Deadline::Clock::now() - 1ms);
    co_await wait_any(ready, past);  // returns at once
    co_return v.value_or(-1);
  }(rx, tx));
  EXPECT_EQ(result, 5);

  // A deadline alone ends the wait.
  auto start = std::chrono::steady_clock::now();
  rt_.block_on([]() -> Task<void> {
    Deadline soon(Deadline::Clock::now() + 20ms);
    co_await wait_any(soon);
  }());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

// A sender that waits for room beside other sources: room is ready at once
// while an offer would not wait, and a receiver taking the oldest value wakes it.
TEST(BroadcastRoom, ReadyWhileAnOfferWouldNotWaitAndWokenByTheSlowestReceiver) {
  Runtime rt(Runtime::Options{"room", 1});  // one worker: the receiver runs only once the sender waits
  auto [tx, inactive] = Channel::create(2);
  auto [go_tx, go_rx] = BoundedChannel<int>::create(1);
  using Offer = Channel::Sender::Offer;
  auto outcome = rt.block_on([](Channel::Sender tx, Channel::InactiveReceiver inactive, BoundedChannel<int>::Sender go_tx,
                                BoundedChannel<int>::Receiver go_rx) -> Task<std::vector<Offer>> {
    std::vector<Offer> offers;
    auto room = tx.room();
    co_await wait_any(room);  // nobody receives: an offer would be dropped at once
    auto value = std::make_shared<int>(0);
    offers.push_back(tx.try_send(value));
    auto rx = inactive.activate();
    for (int i = 1; i <= 3; ++i) {
      value = std::make_shared<int>(i);
      offers.push_back(tx.try_send(value));
    }
    // The last offer found the queue full and kept its value. The receiver
    // takes one value and stays active (it comes back with its result).
    auto receiver = spawn([](Channel::Receiver rx, BoundedChannel<int>::Receiver go) -> Task<std::pair<int, Channel::Receiver>> {
      (void)co_await go.recv();
      auto first = co_await rx.recv();
      co_return std::pair<int, Channel::Receiver>(**first, std::move(rx));
    }(std::move(rx), std::move(go_rx)));
    (void)go_tx.try_send(1);
    Deadline patience(Deadline::Clock::now() + 30s);  // only a broken wake gets this far
    co_await wait_any(room, patience);
    offers.push_back(tx.try_send(value));
    auto taken = co_await receiver;
    if (!taken.ok() || taken.value().first != 1) offers.clear();
    tx.close();
    co_await wait_any(room);  // closed: ready at once
    offers.push_back(tx.try_send(value));
    co_return offers;
  }(tx, inactive, go_tx, std::move(go_rx)));
  EXPECT_EQ(outcome, (std::vector<Offer>{Offer::NoReceivers, Offer::Queued, Offer::Queued, Offer::Full, Offer::Queued,
                                          Offer::Closed}));
}

// The limit moves while values are queued: growing lets a sender that waits
// for room, by a send or beside other sources, go on at once; shrinking keeps
// what is queued and refuses offers until the receiver is below the new limit.
TEST(BroadcastCapacity, AMovedLimitHoldsForLaterOffersAndGrowingWakesWaitingSenders) {
  // One worker: a task spawned here runs only once the task before it waits.
  Runtime rt(Runtime::Options{"capacity", 1});
  auto [tx, inactive] = Channel::create(2);
  auto rx = inactive.activate();
  using Offer = Channel::Sender::Offer;
  auto offer = [&tx = tx](int v) {
    auto value = std::make_shared<int>(v);
    return tx.try_send(value);
  };
  ASSERT_EQ(offer(1), Offer::Queued);
  ASSERT_EQ(offer(2), Offer::Queued);
  ASSERT_EQ(offer(3), Offer::Full);

  orvane::test::Latch about_to_send(1);
  auto waiting = rt.spawn([](Channel::Sender tx, orvane::test::Latch& about) -> Task<bool> {
    about.count_down();
    co_return (co_await tx.send(std::make_shared<int>(3))).ok();
  }(tx, about_to_send));
  about_to_send.wait();
  auto sent = rt.block_on([](Channel::Sender tx, JoinHandle<bool>& waiting) -> Task<bool> {
    tx.set_capacity(3);
    detail::JoinReadiness<bool> done(waiting.join_state());
    Deadline patience(Deadline::Clock::now() + 30s);  // only a lost wake gets this far
    co_await wait_any(done, patience);
    co_return waiting.is_finished() && (co_await waiting).value();
  }(tx, waiting));
  EXPECT_TRUE(sent);
  EXPECT_EQ(tx.len(), 3u);

  const bool room_came = rt.block_on([](Channel::Sender tx) -> Task<bool> {
    auto room = tx.room();
    // Full at 3: the room is armed, then the limit grows under it.
    auto grow = spawn([](Channel::Sender tx) -> Task<void> {
      tx.set_capacity(4);
      co_return;
    }(tx));
    Deadline patience(Deadline::Clock::now() + 30s);
    co_await wait_any(room, patience);
    (void)co_await grow;
    co_return !patience.passed();
  }(tx));
  EXPECT_TRUE(room_came);
  ASSERT_EQ(offer(4), Offer::Queued);

  tx.set_capacity(2);
  EXPECT_EQ(offer(5), Offer::Full);
  EXPECT_EQ(tx.len(), 4u);
  auto take = [](Channel::Receiver& rx) -> Task<int> { co_return **(co_await rx.recv()); };
  EXPECT_EQ(rt.block_on(take(rx)), 1);
  EXPECT_EQ(rt.block_on(take(rx)), 2);
  EXPECT_EQ(offer(5), Offer::Full);  // two queued against a limit of two
  EXPECT_EQ(rt.block_on(take(rx)), 3);
  EXPECT_EQ(offer(5), Offer::Queued);
  tx.close();
  EXPECT_EQ(rt.block_on(drain(std::move(rx))), (std::vector<int>{4, 5}));
}

// A source that fired just as it was armed: its wake is on its way and can no
// longer be withdrawn.
class FiredWhileArming final : public Readiness {
 public:
  bool arm(const Waker& waker) override {
    waker_ = waker;
    return false;
  }
  void disarm() noexcept override {}
  void deliver_late() const { waker_.wake(); }

 private:
  Waker waker_;
};

class ReadyAtOnce final : public Readiness {
 public:
  bool arm(const Waker&) override { return true; }
  void disarm() noexcept override {}
};

TEST(WaitAny, ALateWakeOfAnArmedSourceDoesNotResumeALaterWait) {
  Runtime rt(Runtime::Options{"select", 1});
  FiredWhileArming late;
  ReadyAtOnce ready;
  auto [tx, rx] = oneshot<int>();
  std::atomic<bool> past_wait{false};
  auto task = rt.spawn([](FiredWhileArming& late, ReadyAtOnce& ready, OneShotReceiver<int> rx,
                          std::atomic<bool>& past_wait) -> Task<int> {
    co_await wait_any(late, ready);  // the second source is ready
    past_wait.store(true);
    auto reply = co_await rx;
    co_return reply.ok() ? reply.value() : -1;
  }(late, ready, std::move(rx), past_wait));
  const auto settle = [&rt] { (void)rt.spawn([]() -> Task<void> { co_return; }()).wait(); };

  while (!past_wait.load()) std::this_thread::yield();
  settle();  // one worker: the task is waiting for its reply now
  late.deliver_late();
  settle();  // whatever that wake scheduled has run
  (void)tx.send(7);  // refused when the task took the late wake for its reply
  EXPECT_EQ(task.wait().value(), 7);
}

}  // namespace
}  // namespace orvane
