// Addresses, the six sending operations, envelopes and recipients.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <semaphore>
#include <set>
#include <unordered_set>

#include "orvane/actor/closed_recipients.hpp"
#include "orvane/actor/lane.hpp"
#include "test_actors.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

class MessagingTest : public ActorTest {
 protected:
  enum class MailboxState { Open, Full, Closed, ClosedFull };

  /// A counter whose mailbox is open with room, full (the actor is held in a
  /// handler and 8 envelopes wait), or closed (the actor has stopped). A
  /// closed full mailbox is a bare one whose receiver was closed with its 8
  /// envelopes still queued.
  Address<Counter> counter_in(MailboxState state) {
    if (state == MailboxState::ClosedFull) {
      auto [address, mailbox] = make_mailbox<Counter>(8);
      for (int i = 0; i < 8; ++i) EXPECT_TRUE(address.try_do_send(Add{i}).ok());
      mailbox.receiver().close();
      EXPECT_EQ(address.capacity(), 0u);
      kept_.emplace(std::move(mailbox));
      return address;
    }
    auto guard = rt_->enter();
    auto spawned = Counter::create("counter", std::nullopt, [&](auto&) { return Counter(journal_); });
    auto address = spawned.value().address;
    handles_.push_back(std::move(spawned.value().handle));
    if (state == MailboxState::Full) {
      const auto before = journal_->size();
      EXPECT_TRUE(address.try_do_send(Hold{gate_}).ok());
      EXPECT_TRUE(eventually([&] { return journal_->size() == before + 1; }));  // held in the handler
      for (int i = 0; i < 8; ++i) EXPECT_TRUE(address.try_do_send(Add{100}).ok());
      EXPECT_EQ(address.capacity(), 0u);
    } else if (state == MailboxState::Closed) {
      EXPECT_TRUE(address.blocking_do_send(Signal::Terminate).ok());
      EXPECT_TRUE(handles_.back().wait().ok());
    }
    return address;
  }

  void release() { gate_->release(1000); }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<Semaphore> gate_ = std::make_shared<Semaphore>(0);
  std::vector<JoinHandle<void>> handles_;
  std::optional<Mailbox<Counter>> kept_;
};

TEST_F(MessagingTest, NonWaitingSendsPerMailboxState) {
  enum class Outcome { Queued, Full, Closed };
  struct Case {
    MailboxState state;
    Outcome expected;
  };
  const Case cases[] = {
      {MailboxState::Open, Outcome::Queued},
      {MailboxState::Full, Outcome::Full},
      {MailboxState::Closed, Outcome::Closed},
      {MailboxState::ClosedFull, Outcome::Closed},
  };
  for (const auto& c : cases) {
    journal_ = std::make_shared<Journal>();
    gate_ = std::make_shared<Semaphore>(0);
    auto address = counter_in(c.state);
    auto with_reply = address.try_send(Add{42});
    auto without_reply = address.try_do_send(Add{43});
    if (c.expected == Outcome::Queued) {
      ASSERT_TRUE(with_reply.ok());
      ASSERT_TRUE(without_reply.ok());
      EXPECT_EQ(with_reply.value().blocking_recv().value(), 42);
    } else {
      ASSERT_FALSE(with_reply.ok());
      ASSERT_FALSE(without_reply.ok());
      EXPECT_EQ(with_reply.error().is_closed(), c.expected == Outcome::Closed);
      EXPECT_EQ(without_reply.error().is_full(), c.expected == Outcome::Full);
      // The very message comes back.
      EXPECT_EQ(with_reply.error().value().n, 42);
      EXPECT_EQ(without_reply.error().value().n, 43);
    }
    release();
  }
}

TEST_F(MessagingTest, ClosedMailboxHandsEveryMessageBack) {
  auto address = counter_in(MailboxState::Closed);
  EXPECT_TRUE(address.is_closed());
  EXPECT_EQ(address.capacity(), 8u);  // closing does not take the free slots away

  auto b1 = address.blocking_send(Add{1});
  auto b2 = address.blocking_do_send(Add{2});
  ASSERT_FALSE(b1.ok());
  ASSERT_FALSE(b2.ok());
  EXPECT_EQ(b1.error().value().n, 1);
  EXPECT_EQ(b2.error().value().n, 2);
  EXPECT_EQ(report(b1.error()), "channel closed");

  auto waiting = run([](Address<Counter> a) -> Task<std::pair<int, int>> {
    auto s = co_await a.send(Add{3});
    auto d = co_await a.do_send(Add{4});
    co_return std::pair{s.ok() ? -1 : s.error().value().n, d.ok() ? -1 : d.error().value().n};
  }(address));
  EXPECT_EQ(waiting, std::pair(3, 4));
}

TEST_F(MessagingTest, WaitingSendsWaitForAFreeSlotInArrivalOrder) {
  // One worker runs tasks in the order they were spawned: the first sender
  // joins the line of waiting senders before the second.
  rt_ = std::make_unique<Runtime>(Runtime::Options{"actor-test", 1});
  auto address = counter_in(MailboxState::Full);
  auto first = rt_->spawn([](Address<Counter> a) -> Task<void> { (void)co_await a.do_send(Add{1}); }(address));
  auto second = rt_->spawn([](Address<Counter> a) -> Task<void> { (void)co_await a.do_send(Add{2}); }(address));
  // A task spawned behind them ends only after both have started to wait.
  run([]() -> Task<void> { co_return; }());
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(second.is_finished());
  // A non-waiting send never overtakes them.
  EXPECT_TRUE(address.try_do_send(Add{3}).error().is_full());

  release();
  EXPECT_TRUE(first.wait().ok());
  EXPECT_TRUE(second.wait().ok());
  ASSERT_TRUE(eventually([&] { return journal_->size() == 1 + 1 + 8 + 2; }));
  auto items = journal_->items();
  EXPECT_EQ(items[items.size() - 2], "add 1");
  EXPECT_EQ(items.back(), "add 2");
}

TEST_F(MessagingTest, BlockingSendWaitsForRoomAndIsRefusedOnWorkers) {
  auto address = counter_in(MailboxState::Full);
  auto blocked = std::async(std::launch::async, [&] { return address.blocking_do_send(Add{7}).ok(); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  release();
  EXPECT_TRUE(blocked.get());

  // On a worker thread the blocking send is refused before anything is queued.
  auto refused = run([](Address<Counter> a) -> Task<bool> {
    try {
      (void)a.blocking_do_send(Add{9});
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(address));
  EXPECT_TRUE(refused);
  ASSERT_TRUE(eventually([&] { return journal_->size() == 1 + 1 + 8 + 1; }));
  for (const auto& item : journal_->items()) EXPECT_NE(item, "add 9");
}

TEST_F(MessagingTest, BlockedSenderGetsItsMessageBackWhenTheActorStops) {
  auto address = counter_in(MailboxState::Full);
  auto blocked = std::async(std::launch::async, [&] {
    auto r = address.blocking_do_send(Add{5});
    return r.ok() ? -1 : r.error().value().n;
  });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // Abort the held actor: its mailbox closes and the blocked sender wakes.
  handles_.back().abort();
  release();
  EXPECT_EQ(blocked.get(), 5);
}

TEST_F(MessagingTest, RequestQueuedBehindAStopSeesChannelClosed) {
  auto address = counter_in(MailboxState::Open);
  ASSERT_TRUE(address.try_do_send(Hold{gate_}).ok());
  ASSERT_TRUE(eventually([&] { return journal_->size() == 1; }));
  ASSERT_TRUE(address.try_do_send(Signal::Terminate).ok());
  auto rx = address.try_send(Add{1}).value();
  release();
  auto reply = rx.blocking_recv();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(report(reply.error()), "channel closed");
  EXPECT_TRUE(handles_.back().wait().ok());
  EXPECT_EQ(journal_->items(), (std::vector<std::string>{"hold", "released"}));
}

TEST_F(MessagingTest, AQueuedBurstIsHandledInOrderAndTheActorThenWaitsAgain) {
  using Post = std::function<bool(const Address<Counter>&)>;
  const Post add1 = [](const Address<Counter>& a) { return a.try_do_send(Add{1}).ok(); };
  const Post add2 = [](const Address<Counter>& a) { return a.try_do_send(Add{2}).ok(); };
  const Post peek = [](const Address<Counter>& a) { return a.try_do_send(Peek{}).ok(); };
  const Post fail = [](const Address<Counter>& a) { return a.try_do_send(Fail{}).ok(); };
  const Post sync_fail = [](const Address<Counter>& a) { return a.try_do_send(SyncFail{}).ok(); };
  const Post stop = [](const Address<Counter>& a) { return a.try_do_send(StopWith{std::nullopt}).ok(); };
  const Post stop_with_error = [](const Address<Counter>& a) { return a.try_do_send(StopWith{"late"}).ok(); };
  struct Case {
    const char* name;
    std::vector<Post> burst;  // queued while the actor is held in a handler
    std::vector<std::string> handled;
    bool stops;
  };
  const Case cases[] = {
      {"plain", {add1, peek, add2, add1, add2, add1, add2}, {"add 1", "peek", "add 2", "add 1", "add 2", "add 1", "add 2"}, false},
      {"errors nobody waits for", {add1, fail, sync_fail, add2}, {"add 1", "fail", "syncfail", "add 2"}, false},
      {"a stop inside", {add1, peek, stop, add2}, {"add 1", "peek"}, true},
      {"a stop with an error inside", {add1, stop_with_error, add2, peek}, {"add 1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_ = std::make_shared<Journal>();
    gate_ = std::make_shared<Semaphore>(0);  // a permit goes back when its handler ends
    auto address = counter_in(MailboxState::Open);
    ASSERT_TRUE(address.try_do_send(Hold{gate_}).ok());
    ASSERT_TRUE(eventually([&] { return journal_->size() == 1; }));
    for (const auto& post : c.burst) ASSERT_TRUE(post(address));
    gate_->release(1);
    std::vector<std::string> expected{"hold", "released"};
    expected.insert(expected.end(), c.handled.begin(), c.handled.end());
    if (c.stops) {
      EXPECT_TRUE(handles_.back().wait().ok());
    } else {
      // Drained, the actor waits on its mailbox again and a later request is served.
      auto reply = address.blocking_send(Add{100}).value().blocking_recv();
      ASSERT_TRUE(reply.ok());
      expected.push_back("add 100");
      EXPECT_TRUE(address.blocking_do_send(Signal::Terminate).ok());
      EXPECT_TRUE(handles_.back().wait().ok());
    }
    EXPECT_EQ(journal_->items(), expected);
  }
}

/// Sends itself the next tick from each tick's handler, a coroutine that
/// finishes without a wait, until it has handled `Total` of them.
class SelfFeeding : public Actor<SelfFeeding> {
 public:
  struct Tick {};
  struct Handled {
    using Reply = long;
  };
  using Error = TestError;
  static constexpr long kTotal = 200'000;
  Task<void> handle(Tick, Context<SelfFeeding>& ctx) {
    if (++ticks_ < kTotal) {
      EXPECT_TRUE(ctx.address().try_do_send(Tick{}).ok());
    }
    co_return;
  }
  long handle(Handled) { return ticks_; }

 private:
  long ticks_ = 0;
};

// A mailbox that never runs dry: every message is still handled, and the
// actor's thread does not pile up frames on its stack message after message.
TEST_F(MessagingTest, AMailboxThatNeverEmptiesIsWorkedOffMessageAfterMessage) {
  std::optional<Spawned<SelfFeeding>> actor;
  {
    auto guard = rt_->enter();
    actor.emplace(SelfFeeding::run(SelfFeeding{}, "self-feeding").value());
  }
  ASSERT_TRUE(actor->address.blocking_do_send(SelfFeeding::Tick{}).ok());
  ASSERT_TRUE(eventually([&] {
    return actor->address.blocking_send(SelfFeeding::Handled{}).value().blocking_recv().value() == SelfFeeding::kTotal;
  }));
  EXPECT_TRUE(actor->address.blocking_do_send(Signal::Terminate).ok());
  EXPECT_TRUE(actor->handle.wait().ok());
}

TEST_F(MessagingTest, DeliveryPerEnvelopeKindRequesterAndResult) {
  struct Case {
    std::string name;
    // The actor is held in a handler while the message is sent, so that a
    // reply receiver dropped at once is gone before delivery.
    bool held;
    std::function<void(const Address<Counter>&)> send;
    std::string journal;           // what the actor did
    bool ignoring_error_logged;    // "Ignoring error in actor N"
  };
  const Case cases[] = {
      {"async error, nobody waits", false, [](auto& a) { (void)a.try_do_send(Fail{}); }, "fail", true},
      {"async error, requester waits", false,
       [](auto& a) { EXPECT_EQ(a.blocking_send(Fail{}).value().blocking_recv().value().error().message(), "boom"); },
       "fail", false},
      {"async error, requester gone before delivery", true,
       [](auto& a) { (void)a.try_send(Fail{}).value(); /* receiver dropped at once */ }, "", false},
      {"async success, nobody waits", false, [](auto& a) { (void)a.try_do_send(Add{1}); }, "add 1", false},
      {"sync error, nobody waits", false, [](auto& a) { (void)a.try_do_send(SyncFail{}); }, "syncfail", false},
      {"sync error, requester gone before delivery: handler runs anyway", true,
       [](auto& a) { (void)a.try_send(SyncFail{}).value(); }, "syncfail", false},
      {"sync reply to a requester", false,
       [](auto& a) { EXPECT_EQ(a.blocking_send(Peek{}).value().blocking_recv().value(), 0); }, "peek", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_ = std::make_shared<Journal>();
    gate_ = std::make_shared<Semaphore>(0);
    capture_.clear();
    auto address = counter_in(MailboxState::Open);
    std::vector<std::string> expected;
    if (c.held) {
      ASSERT_TRUE(address.try_do_send(Hold{gate_}).ok());
      ASSERT_TRUE(eventually([&] { return journal_->size() == 1; }));
      expected = {"hold", "released"};
    }
    c.send(address);
    if (c.held) release();
    // A round trip behind the message proves it was handled (or skipped).
    EXPECT_EQ(address.blocking_send(Peek{}).value().blocking_recv().ok(), true);
    if (!c.journal.empty()) expected.push_back(c.journal);
    expected.push_back("peek");
    EXPECT_EQ(journal_->items(), expected);
    auto lines = capture_.with_text("Ignoring error in actor");
    if (c.ignoring_error_logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].text, "Ignoring error in actor " + std::to_string(address.index()));
      EXPECT_EQ(lines[0].level, log::Level::Debug);
      EXPECT_EQ(lines[0].target, "actor::message");
      EXPECT_EQ(log::field_u64(lines[0], "Actor", "id"), address.index());
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// A handler that answers through a replier returns at once: the actor serves
// its mailbox while the requests wait, and each requester gets what the actor
// sends later, or a receive error when the replier is dropped unanswered.
TEST_F(MessagingTest, AHandlerThatAnswersLaterLeavesTheActorServingItsMailbox) {
  auto address = counter_in(MailboxState::Open);
  auto one = address.blocking_send(Later{1}).value();
  auto failing = address.blocking_send(Later{-1}).value();
  auto gone = address.blocking_send(Later{2}).value();
  EXPECT_EQ(address.blocking_send(Peek{}).value().blocking_recv().value(), 0);
  EXPECT_FALSE(one.try_recv().has_value());
  EXPECT_FALSE(failing.try_recv().has_value());
  gone.close();
  (void)address.try_do_send(Later{-2});  // nobody waits: the error is dropped with a DEBUG line
  auto settled = address.blocking_send(Settle{}).value().blocking_recv().value();
  EXPECT_EQ(settled, (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(one.blocking_recv().value().value(), 1);
  EXPECT_EQ(failing.blocking_recv().value().error().message(), "later boom");
  const auto lines = capture_.with_text("Ignoring error in actor");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Ignoring error in actor " + std::to_string(address.index()));

  auto dropped = address.blocking_send(Later{3}).value();
  EXPECT_EQ(address.blocking_send(Settle{true}).value().blocking_recv().value(), std::vector<bool>{false});
  EXPECT_FALSE(dropped.blocking_recv().ok());
  EXPECT_EQ(journal_->items(), (std::vector<std::string>{"later 1", "later -1", "later 2", "peek", "later -2",
                                                         "later 3"}));
}

TEST_F(MessagingTest, ASecondDeliveryOfAnEnvelopeDoesNothing) {
  auto [address, mailbox] = make_mailbox<Counter>(8);
  Context<Counter> ctx("direct", address, std::move(mailbox));
  Counter actor(journal_);
  auto deliver_twice = [&](Envelope<Counter> envelope) -> Task<void> {
    for (int i = 0; i < 2; ++i) {
      auto delivery = envelope->handle(actor, ctx);
      if (delivery.valid()) co_await std::move(delivery);
    }
  };
  run(deliver_twice(make_envelope<Counter, Add>(Add{1}, std::nullopt)));  // asynchronous handler
  run(deliver_twice(make_envelope<Counter, Peek>(Peek{}, std::nullopt)));  // synchronous handler
  // Asynchronous without a reply: the handler's own task is the delivery.
  auto gate = std::make_shared<Semaphore>(2);
  run(deliver_twice(make_envelope<Counter, Hold>(Hold{gate}, std::nullopt)));
  EXPECT_EQ(journal_->items(), (std::vector<std::string>{"add 1", "peek", "hold", "released"}));
}

TEST_F(MessagingTest, UnboundedLaneNeverRefusesAndKeepsOrder) {
  // In front of the actor's address, and in front of a recipient handed over
  // without it.
  for (bool from_recipient : {false, true}) {
    SCOPED_TRACE(from_recipient ? "recipient" : "address");
    journal_ = std::make_shared<Journal>();
    gate_ = std::make_shared<Semaphore>(0);
    auto address = counter_in(MailboxState::Full);
    auto guard = rt_->enter();
    auto lane = from_recipient ? unbounded_lane(address.boxed<Add>()) : unbounded_lane<Add>(address);
    EXPECT_EQ(lane.index(), address.index());
    // The actor is held and its mailbox full, yet every report is taken at once.
    constexpr int kReports = 20;
    for (int i = 0; i < kReports; ++i) ASSERT_TRUE(lane.try_do_send(Add{i}).ok());
    release();
    ASSERT_TRUE(eventually([&] { return journal_->size() == 1 + 1 + 8 + kReports; }));
    auto items = journal_->items();
    for (int i = 0; i < kReports; ++i) EXPECT_EQ(items[10 + i], "add " + std::to_string(i));

    // Once the actor's mailbox has closed, the lane closes too.
    ASSERT_TRUE(address.blocking_do_send(Signal::Terminate).ok());
    EXPECT_TRUE(handles_.back().wait().ok());
    (void)lane.try_do_send(Add{99});
    EXPECT_TRUE(eventually([&] { return lane.is_closed(); }));
    EXPECT_TRUE(lane.try_do_send(Add{100}).error().is_closed());
  }
}

TEST_F(MessagingTest, SharedLaneNeverRefusesAndKeepsOrderAcrossBothKinds) {
  auto address = counter_in(MailboxState::Full);
  auto guard = rt_->enter();
  // Both kinds go to one actor here, so their interleaving is visible.
  auto lanes = shared_lane<Add, Add>(address, address);
  auto& events = lanes.first;
  auto& reports = lanes.second;
  EXPECT_EQ(events.index(), address.index());
  EXPECT_EQ(reports.index(), address.index());
  // The actor is held and its mailbox full, yet every post is taken at once,
  // as a report offered with try_do_send must be.
  constexpr int kPairs = 20;
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_TRUE(events.try_do_send(Add{i}).ok());
    ASSERT_TRUE(reports.try_do_send(Add{1000 + i}).ok());
  }
  release();
  ASSERT_TRUE(eventually([&] { return journal_->size() == 1 + 1 + 8 + 2 * kPairs; }));
  auto items = journal_->items();
  for (int i = 0; i < kPairs; ++i) {
    EXPECT_EQ(items[10 + 2 * i], "add " + std::to_string(i));
    EXPECT_EQ(items[11 + 2 * i], "add " + std::to_string(1000 + i));
  }

  // Once the target's mailbox has closed, both sides close.
  ASSERT_TRUE(address.blocking_do_send(Signal::Terminate).ok());
  EXPECT_TRUE(handles_.back().wait().ok());
  (void)events.try_do_send(Add{99});
  EXPECT_TRUE(eventually([&] { return events.is_closed() && reports.is_closed(); }));
  EXPECT_TRUE(reports.try_do_send(Add{100}).error().is_closed());
}

TEST_F(MessagingTest, OrderedLaneNeverWaitsAndKeepsOrderAcrossTypes) {
  auto address = counter_in(MailboxState::Full);
  auto guard = rt_->enter();
  auto lanes = ordered_lane(address.boxed<Add>(), address.boxed<Fail>());
  auto& adds = std::get<0>(lanes);
  auto& fails = std::get<1>(lanes);
  EXPECT_EQ(adds.index(), address.index());
  EXPECT_EQ(fails.index(), address.index());
  // The actor is held and its mailbox full, yet every waiting post is taken at once.
  constexpr int kPairs = 20;
  auto post_all = [&]() -> Task<void> {
    for (int i = 0; i < kPairs; ++i) {
      EXPECT_TRUE((co_await adds.do_send(Add{i})).ok());
      EXPECT_TRUE((co_await fails.do_send(Fail{})).ok());
    }
  };
  auto posting = spawn(post_all());
  EXPECT_TRUE(posting.wait().ok());
  release();
  ASSERT_TRUE(eventually([&] { return journal_->size() == 1 + 1 + 8 + 2 * kPairs; }));
  auto items = journal_->items();
  for (int i = 0; i < kPairs; ++i) {
    EXPECT_EQ(items[10 + 2 * i], "add " + std::to_string(i));
    EXPECT_EQ(items[11 + 2 * i], "fail");
  }
}

TEST_F(MessagingTest, OrderedLaneRefusesAClosedTargetAtOnceAndServesTheOthers) {
  auto closed = counter_in(MailboxState::Closed);
  auto open = counter_in(MailboxState::Open);
  auto guard = rt_->enter();
  auto [to_closed, to_open] = ordered_lane(closed.boxed<Add>(), open.boxed<Add>());
  // As a direct post to the closed mailbox would be: refused, message handed back.
  EXPECT_TRUE(to_closed.is_closed());
  auto refused = to_closed.try_do_send(Add{5});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_closed());
  EXPECT_EQ(std::move(refused).error().into_inner().n, 5);
  auto posting = spawn([](Recipient<Add> lane) -> Task<bool> { co_return (co_await lane.do_send(Add{6})).ok(); }(
      to_closed));
  EXPECT_FALSE(posting.wait().value());
  // The other side of the same lane still delivers.
  EXPECT_FALSE(to_open.is_closed());
  ASSERT_TRUE(to_open.try_do_send(Add{7}).ok());
  EXPECT_TRUE(eventually([&] { return journal_->items() == std::vector<std::string>{"add 7"}; }));
}

// A spilling lane's forwarder is held at the first message it takes, by a
// `stale` check that waits for the test: the mailbox then has room while the
// lane still holds a message, and a post must not overtake it.
TEST_F(MessagingTest, SpillingLaneNeverWaitsAndKeepsAPostersOrder) {
  auto address = counter_in(MailboxState::Full);
  auto guard = rt_->enter();
  auto entered = std::make_shared<std::binary_semaphore>(0);
  auto go_on = std::make_shared<std::counting_semaphore<>>(0);
  // Lets the held worker go whatever fails below, so that the runtime can stop.
  struct LetGo {
    std::shared_ptr<std::counting_semaphore<>> gate;
    ~LetGo() { gate->release(); }
  } let_go{go_on};
  auto held_once = [entered, go_on, first = std::make_shared<bool>(true)](const Add&) {
    if (std::exchange(*first, false)) {
      entered->release();
      go_on->acquire();
    }
    return false;
  };
  auto lane = spilling_lane(address.boxed<Add>(), held_once);
  EXPECT_EQ(lane.index(), address.index());
  // The actor is held and its mailbox full: the post is taken without a wait.
  auto posting = spawn([](Recipient<Add> r) -> Task<bool> { co_return (co_await r.do_send(Add{0})).ok(); }(lane));
  EXPECT_TRUE(posting.wait().value());
  ASSERT_TRUE(entered->try_acquire_for(30s));
  release();
  ASSERT_TRUE(eventually([&] { return journal_->size() == 1 + 1 + 8; }));
  ASSERT_GT(address.capacity(), 0u);
  // Room in the mailbox, but 0 is still on its way.
  constexpr int kPosts = 20;
  for (int i = 1; i < kPosts; ++i) ASSERT_TRUE(lane.try_do_send(Add{i}).ok());
  go_on->release();
  ASSERT_TRUE(eventually([&] { return journal_->size() == 10 + kPosts; }));
  // A post once the lane has emptied still comes after everything before it.
  ASSERT_TRUE(lane.try_do_send(Add{kPosts}).ok());
  ASSERT_TRUE(eventually([&] { return journal_->size() == 10 + kPosts + 1; }));
  auto items = journal_->items();
  for (int i = 0; i <= kPosts; ++i) EXPECT_EQ(items[10 + i], "add " + std::to_string(i));
}

TEST_F(MessagingTest, SpillingLaneDropsWhatTurnedStaleAndRefusesAClosedTarget) {
  auto address = counter_in(MailboxState::Full);
  auto guard = rt_->enter();
  // Negative numbers stand for messages that have lost their point.
  auto lane = spilling_lane(address.boxed<Add>(), [](const Add& m) { return m.n < 0; });
  for (int n : {1, -1, 2, -2, 3}) ASSERT_TRUE(lane.try_do_send(Add{n}).ok());
  release();
  ASSERT_TRUE(eventually([&] { return journal_->size() == 1 + 1 + 8 + 3; }));
  // A dropped message holds up none after it.
  ASSERT_TRUE(lane.try_do_send(Add{4}).ok());
  ASSERT_TRUE(eventually([&] { return journal_->size() == 1 + 1 + 8 + 4; }));
  auto items = journal_->items();
  EXPECT_EQ(std::vector<std::string>(items.begin() + 10, items.end()),
            (std::vector<std::string>{"add 1", "add 2", "add 3", "add 4"}));

  // As a direct post to the closed mailbox would be: refused, message handed back.
  ASSERT_TRUE(address.blocking_do_send(Signal::Terminate).ok());
  EXPECT_TRUE(handles_.back().wait().ok());
  EXPECT_TRUE(lane.is_closed());
  auto refused = lane.try_do_send(Add{5});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_closed());
  EXPECT_EQ(std::move(refused).error().into_inner().n, 5);
}

TEST_F(MessagingTest, UnpackRefusesAForeignEnvelope) {
  auto envelope = make_envelope<Counter, Add>(Add{1}, std::nullopt);
  EXPECT_THROW((void)(unpack<Counter, Peek>(std::move(envelope))), std::logic_error);
  auto good = make_envelope<Counter, Add>(Add{5}, std::nullopt);
  EXPECT_EQ((unpack<Counter, Add>(std::move(good)).n), 5);
}

TEST_F(MessagingTest, IndexesAreUniqueIncreasingAndSharedByCopies) {
  auto a = counter_in(MailboxState::Open);
  auto [proxy, reader] = Recipient<int>::create();
  auto b = counter_in(MailboxState::Open);
  EXPECT_LT(a.index(), proxy.index());
  EXPECT_LT(proxy.index(), b.index());

  Address<Counter> copy = a;
  auto boxed = a.boxed<Add>();
  Recipient<Add> boxed_copy = boxed;
  EXPECT_EQ(copy.index(), a.index());
  EXPECT_EQ(boxed.index(), a.index());
  EXPECT_EQ(boxed_copy, boxed);
  EXPECT_NE(b.boxed<Add>(), boxed);
  EXPECT_EQ(RecipientHash<Add>{}(boxed), std::hash<std::uint64_t>{}(a.index()));
}

TEST_F(MessagingTest, DroppingOutsideAddressesLeavesTheActorRunning) {
  std::uint64_t id;
  Recipient<Add> later = [&] {
    auto address = counter_in(MailboxState::Open);
    id = address.index();
    return address.boxed<Add>();
  }();
  // Only a recipient is left; the actor's context still holds its own address.
  EXPECT_FALSE(later.is_closed());
  EXPECT_TRUE(later.blocking_do_send(Add{1}).ok());
  ASSERT_TRUE(eventually([&] { return journal_->size() == 1; }));
  EXPECT_EQ(later.index(), id);
}

TEST_F(MessagingTest, ChannelBackedRecipient) {
  auto [recipient, reader] = Recipient<int>::create();
  auto copy = recipient;
  EXPECT_EQ(copy, recipient);
  EXPECT_EQ(recipient.capacity(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(recipient.try_do_send(i).ok());
  EXPECT_EQ(recipient.capacity(), 0u);
  auto full = recipient.try_do_send(99);
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().value(), 99);

  // Reply-expecting operations are a programming error with a fixed text.
  const std::string text = "not implemented: recipient not link to an actor should not be used to expect a response";
  for (auto op : {0, 1, 2}) {
    try {
      if (op == 0) (void)recipient.try_send(1);
      if (op == 1) (void)recipient.blocking_send(1);
      if (op == 2) (void)recipient.send(1);
      ADD_FAILURE() << "no exception for operation " << op;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  }

  // The reader drains after the last sender is gone.
  {
    auto drop1 = std::move(recipient);
    auto drop2 = std::move(copy);
  }
  int received = 0;
  while (reader.try_recv()) ++received;
  EXPECT_EQ(received, 8);
  EXPECT_TRUE(reader.ended());

  auto [r2, reader2] = Recipient<int>::create();
  for (int i = 0; i < 8; ++i) (void)r2.try_do_send(i);
  { auto gone = std::move(reader2); }
  EXPECT_TRUE(r2.is_closed());
  auto closed = r2.try_do_send(5);  // full and closed: closed wins
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(r2.blocking_do_send(6).error().value(), 6);
  auto async_closed = run([](Recipient<int> r) -> Task<int> {
    auto s = co_await r.do_send(7);
    co_return s.ok() ? -1 : s.error().value();
  }(r2));
  EXPECT_EQ(async_closed, 7);
}

TEST_F(MessagingTest, EraseClosedDropsExactlyTheRecipientsThatCanNoLongerReceive) {
  auto running = counter_in(MailboxState::Open);
  auto stopped = counter_in(MailboxState::Closed);
  auto [open_proxy, open_reader] = Recipient<Add>::create();
  auto [gone_proxy, gone_reader] = Recipient<Add>::create();
  { auto gone = std::move(gone_reader); }
  std::unordered_set<Recipient<Add>, RecipientHash<Add>> set{running.boxed<Add>(), stopped.boxed<Add>(), open_proxy,
                                                             gone_proxy};
  erase_closed(set);
  std::set<std::uint64_t> kept;
  for (const auto& r : set) kept.insert(r.index());
  EXPECT_EQ(kept, (std::set<std::uint64_t>{running.index(), open_proxy.index()}));
}

}  // namespace
}  // namespace orvane::test
