// Observers (publish and subscribe) and periodic actors.
#include <gtest/gtest.h>

#include "orvane/runtime/time.hpp"
#include "test_actors.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

class ObserverTest : public ActorTest {
 protected:
  Spawned<Subject> subject() {
    auto guard = rt_->enter();
    return Subject::run(Subject(), "subject").value();
  }
  void publish(const Address<Subject>& s, int v) {
    ASSERT_TRUE(s.blocking_send(Publish{v}).value().blocking_recv().ok());
  }
  void observe(const Address<Subject>& s, Observer<int> o) {
    ASSERT_TRUE(s.blocking_send(std::move(o)).value().blocking_recv().ok());
  }
  std::size_t count(const Address<Subject>& s) {
    return s.blocking_send(CountObservers{}).value().blocking_recv().value();
  }
  static int drain(BoundedChannel<int>::Receiver& r) {
    int n = 0;
    while (r.try_recv()) ++n;
    return n;
  }
};

TEST_F(ObserverTest, RegistrationRules) {
  auto s = subject();
  const auto id = std::to_string(s.address.index());

  observe(s.address, Observer<int>::Register(s.address.boxed<int>()));
  auto self = capture_.with_text("Actor " + id + " cannot register itself as observer");
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0].level, log::Level::Warn);
  EXPECT_EQ(self[0].target, "actor::observer");

  auto [r, reader] = Recipient<int>::create();
  const auto rid = std::to_string(r.index());
  observe(s.address, Observer<int>::Register(r));
  observe(s.address, Observer<int>::Register(r));  // same index: one entry
  EXPECT_EQ(capture_.with_text("Register Actor " + rid + " as observer").size(), 2u);
  publish(s.address, 1);
  EXPECT_EQ(drain(reader), 1);

  auto [stranger, unused] = Recipient<int>::create();
  observe(s.address, Observer<int>::Unregister(stranger));
  EXPECT_TRUE(capture_.with_text("Unregister Actor").empty());

  Recipient<int> other_object = r;  // a different object with the same index
  observe(s.address, Observer<int>::Unregister(other_object));
  EXPECT_EQ(capture_.with_text("Unregister Actor " + rid + " as observer").size(), 1u);
  publish(s.address, 2);
  EXPECT_EQ(drain(reader), 0);
  (void)s.address.blocking_do_send(Signal::Terminate);
  EXPECT_TRUE(s.handle.wait().ok());
}

TEST_F(ObserverTest, ClosedObserversArePrunedAfterAFailedNotification) {
  auto s = subject();
  auto [a, ra] = Recipient<int>::create();
  auto [b, rb] = Recipient<int>::create();
  auto [c, rc] = Recipient<int>::create();
  for (auto* r : {&a, &b, &c}) observe(s.address, Observer<int>::Register(*r));
  EXPECT_EQ(count(s.address), 3u);
  { auto gone = std::move(rb); }
  EXPECT_EQ(count(s.address), 3u);  // nothing is pruned before a notification fails
  publish(s.address, 1);
  EXPECT_EQ(drain(ra), 1);
  EXPECT_EQ(drain(rc), 1);
  EXPECT_EQ(count(s.address), 2u);  // the closed one was removed by that notification
  publish(s.address, 2);
  EXPECT_EQ(drain(ra), 1);
  EXPECT_EQ(drain(rc), 1);
  EXPECT_EQ(count(s.address), 2u);
  (void)s.address.blocking_do_send(Signal::Terminate);
  EXPECT_TRUE(s.handle.wait().ok());
}

// A subject that never publishes never finds a closed observer by sending to
// it; registrations drop them instead, so observers that come and go for good
// do not pile up in it, and the open ones stay.
TEST_F(ObserverTest, RegistrationsDropClosedObserversOfASubjectThatNeverPublishes) {
  auto s = subject();
  std::vector<BoundedChannel<int>::Receiver> open;
  const auto register_one = [&](bool keep) {
    auto [r, reader] = Recipient<int>::create();
    observe(s.address, Observer<int>::Register(r));
    if (keep) open.push_back(std::move(reader));  // else it closes at once
  };
  for (std::size_t i = 0; i < kObserversBeforePruning; ++i) register_one(i % 4 == 0);
  EXPECT_EQ(count(s.address), kObserversBeforePruning);  // nothing dropped below the threshold
  for (int i = 0; i < 1000; ++i) register_one(i % 100 == 0);
  EXPECT_LE(count(s.address), 2 * kObserversBeforePruning);
  publish(s.address, 7);
  for (auto& reader : open) EXPECT_EQ(drain(reader), 1);
  (void)s.address.blocking_do_send(Signal::Terminate);
  EXPECT_TRUE(s.handle.wait().ok());
}

TEST_F(ObserverTest, FullObserverHoldsTheSubject) {
  auto s = subject();
  auto [slow, reader] = Recipient<int>::create();
  observe(s.address, Observer<int>::Register(slow));
  for (int i = 0; i < 8; ++i) publish(s.address, i);
  // The ninth waits for room; meanwhile the subject handles nothing else.
  auto waiting = s.address.try_send(Publish{9}).value();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(waiting.try_recv().has_value());
  EXPECT_TRUE(reader.try_recv().has_value());
  EXPECT_TRUE(waiting.blocking_recv().ok());
  EXPECT_EQ(drain(reader), 8);
  (void)s.address.blocking_do_send(Signal::Terminate);
  EXPECT_TRUE(s.handle.wait().ok());
}

// Every observer gets every record once, in order, whichever of them is full
// (the ones after it wait for it) or closed, through the awaited and the plain
// function form, with and without a reply.
TEST_F(ObserverTest, AFullObserverDelaysTheRestWithoutLossOrRepeat) {
  struct Case {
    const char* name;
    bool now;         // PublishNow instead of Publish
    bool reply;       // published with a reply channel
    int closed = -1;  // observer whose reader is gone before the last record
  };
  const Case cases[] = {
      {"awaited, no reply", false, false},
      {"awaited, reply", false, true},
      {"plain, no reply", true, false},
      {"plain, reply", true, true},
      {"plain, one closed", true, true, 0},
      {"awaited, one closed", false, false, 2},
  };
  constexpr int kObservers = 3;
  for (const auto& c : cases) {
    // Each observer in turn is the full one; the set's order decides how many
    // come before it.
    for (int full = 0; full < kObservers; ++full) {
      if (full == c.closed) continue;
      SCOPED_TRACE(std::string(c.name) + ", full " + std::to_string(full));
      auto s = subject();
      std::vector<Recipient<int>> rs;
      std::vector<BoundedChannel<int>::Receiver> readers;
      for (int i = 0; i < kObservers; ++i) {
        auto [r, reader] = Recipient<int>::create();
        observe(s.address, Observer<int>::Register(r));
        rs.push_back(std::move(r));
        readers.push_back(std::move(reader));
      }
      const auto post = [&](int v) -> std::optional<ReplyReceiver<PublishNow>> {
        if (c.now && c.reply) return s.address.blocking_send(PublishNow{v}).value();
        if (c.now) {
          EXPECT_TRUE(s.address.blocking_do_send(PublishNow{v}).ok());
        } else if (c.reply) {
          return s.address.blocking_send(Publish{v}).value();
        } else {
          EXPECT_TRUE(s.address.blocking_do_send(Publish{v}).ok());
        }
        return std::nullopt;
      };
      std::vector<std::vector<int>> got(kObservers);
      const auto take = [&](int i) {
        while (auto v = readers[i].try_recv()) got[i].push_back(*v);
      };
      // Eight records fill every channel; all but the full one are emptied.
      for (int v = 0; v < 8; ++v) {
        if (auto reply = post(v)) {
          EXPECT_TRUE(reply->blocking_recv().ok());
        }
      }
      // Mailboxes are served in order: its reply comes after the eight.
      EXPECT_EQ(count(s.address), 3u);
      for (int i = 0; i < kObservers; ++i) {
        if (i != full) take(i);
      }
      if (c.closed >= 0) { auto gone = std::move(readers[c.closed]); }
      auto held = post(8);
      // The subject waits for the full one: freeing one slot lets it finish.
      EXPECT_EQ(readers[full].blocking_recv(), 0);
      got[full].push_back(0);
      if (held) {
        EXPECT_TRUE(held->blocking_recv().ok());
      }
      EXPECT_EQ(count(s.address), c.closed >= 0 ? 2u : 3u);
      (void)s.address.blocking_do_send(Signal::Terminate);
      EXPECT_TRUE(s.handle.wait().ok());
      for (int i = 0; i < kObservers; ++i) {
        if (i == c.closed) continue;
        take(i);
        EXPECT_EQ(got[i], (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8})) << "observer " << i;
      }
    }
  }
}

TEST_F(ObserverTest, CreatorMayRegisterBeforeStart) {
  auto guard = rt_->enter();
  auto [r, reader] = Recipient<int>::create();
  Subject value;
  register_observer(value.observers(ObserversOf<int>{}), r);
  auto s = Subject::run(std::move(value), "subject").value();
  publish(s.address, 5);
  EXPECT_EQ(reader.try_recv(), 5);
  (void)s.address.blocking_do_send(Signal::Terminate);
  EXPECT_TRUE(s.handle.wait().ok());
}

// ---- periodic actors

struct Note {
  std::string text;
};
/// Makes the ticker fill its own mailbox, then let the tasks already due run.
struct FillOwnMailbox {};

class Ticker : public Actor<Ticker> {
 public:
  using Error = TestError;
  using ContextType = CronContext<Ticker>;
  /// With `permits`, every run of the task waits for a permit and keeps it.
  explicit Ticker(std::shared_ptr<Journal> j, bool fail_post_stop = false, std::shared_ptr<Semaphore> permits = nullptr)
      : journal_(std::move(j)), fail_(fail_post_stop), permits_(std::move(permits)) {}

  Task<void> task(CronContext<Ticker>&) {
    journal_->add("task");
    if (permits_) (co_await permits_->acquire()).forget();
  }
  Task<void> handle(Note n, CronContext<Ticker>&) {
    journal_->add(n.text);
    co_return;
  }
  Task<void> handle(SupervisionEvent<Ticker>, CronContext<Ticker>&) { co_return; }
  Task<void> handle(FillOwnMailbox, CronContext<Ticker>& ctx) {
    testing::set_cron_delay(std::chrono::hours(1));  // later timers never fire
    int queued = 0;
    while (ctx.address().try_do_send(Note{"queued"}).ok()) ++queued;
    journal_->add("filled " + std::to_string(queued));
    // On one worker, the timer spawned before this handler runs now and
    // finds the mailbox full.
    for (int i = 0; i < 3; ++i) co_await yield_now();
  }
  Task<Result<void, Error>> post_stop(CronContext<Ticker>&) {
    if (fail_) co_return err(TestError("post_stop failed"));
    co_return Result<void, Error>();
  }

 private:
  std::shared_ptr<Journal> journal_;
  bool fail_;
  std::shared_ptr<Semaphore> permits_;
};

class CronTest : public ActorTest {
 protected:
  void TearDown() override {
    testing::set_cron_delay(1s);
    ActorTest::TearDown();
  }
  Spawned<Ticker> ticker(std::shared_ptr<Semaphore> permits = nullptr) {
    auto guard = rt_->enter();
    return Ticker::run(Ticker(journal_, false, std::move(permits)), "ticker").value();
  }
  /// A probe supervisor and a ticker reporting to it.
  std::pair<Spawned<Probe<Ticker>>, Spawned<Ticker>> supervised_ticker(std::shared_ptr<Journal> events,
                                                                        bool fail_post_stop = false) {
    auto guard = rt_->enter();
    auto probe = Probe<Ticker>::create("probe", std::nullopt, [&](auto&) { return Probe<Ticker>(events); }).value();
    auto t = Ticker::create("ticker", probe.address.boxed<SupervisionEvent<Ticker>>(),
                            [&](auto&) { return Ticker(journal_, fail_post_stop); })
                 .value();
    return {std::move(probe), std::move(t)};
  }
  std::size_t runs() {
    auto items = journal_->items();
    return static_cast<std::size_t>(std::count(items.begin(), items.end(), "task"));
  }
  void terminate(Spawned<Ticker>& t) {
    (void)t.address.blocking_do_send(Signal::Terminate);
    EXPECT_TRUE(t.handle.wait().ok());
  }
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

TEST_F(CronTest, TaskRunsFirstThenAfterEachDelay) {
  testing::set_cron_delay(20ms);
  auto permits = std::make_shared<Semaphore>(0);
  auto t = ticker(permits);
  ASSERT_TRUE(eventually([&] { return runs() == 1; }));
  ASSERT_TRUE(t.address.try_do_send(Note{"first message"}).ok());  // queued while the first run waits
  permits->release(1000);
  ASSERT_TRUE(eventually([&] { return runs() >= 3; }));
  auto items = journal_->items();
  EXPECT_EQ(items[0], "task");  // before the message that was already queued
  EXPECT_EQ(items[1], "first message");
  terminate(t);
  const auto after_stop = runs();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(runs(), after_stop);  // the task never runs after the stop
}

TEST_F(CronTest, TicksFromOtherHolders) {
  testing::set_cron_delay(1h);  // the timer itself never fires in this test
  auto t = ticker();
  ASSERT_TRUE(eventually([&] { return runs() == 1; }));
  // A true tick aborts the sleeping timer and makes the task due at once.
  ASSERT_TRUE(t.address.try_do_send(CronTick{true}).ok());
  ASSERT_TRUE(eventually([&] { return runs() == 2; }));
  // A false tick holds the task: messages still flow, the task does not run.
  ASSERT_TRUE(t.address.try_do_send(CronTick{false}).ok());
  ASSERT_TRUE(t.address.blocking_send(Note{"handled"}).value().blocking_recv().ok());
  EXPECT_EQ(runs(), 2u);
  ASSERT_TRUE(t.address.try_do_send(CronTick{true}).ok());
  ASSERT_TRUE(eventually([&] { return runs() == 3; }));
  terminate(t);
}

/// Sends a note and awaits its handling once `delay` has passed.
Task<void> note_after(std::chrono::nanoseconds delay, Address<Ticker> address, std::string text) {
  co_await sleep(delay);
  // A named note: g++ 12 copies an aggregate built inside a co_await operand
  // bit by bit, which leaves the string pointing into this frame.
  Note note{std::move(text)};
  auto posted = co_await address.send(std::move(note));
  if (posted.ok()) (void)co_await std::move(posted).value();
}

TEST_F(CronTest, ATickAbortsThePendingTimer) {
  // One worker: a timer task starts only after the actor's step that spawned
  // it, and timers that expire in order post in that order.
  rt_ = std::make_unique<Runtime>(Runtime::Options{"cron-test", 1});
  struct Case {
    std::string name;
    bool due;
    std::vector<std::string> journal;
  };
  const Case cases[] = {
      {"true tick: the task runs once more, then waits a whole delay", true, {"task", "task", "later"}},
      {"false tick: the task waits for a true tick", false, {"task", "later"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_ = std::make_shared<Journal>();
    testing::set_cron_delay(1ms);
    auto permits = std::make_shared<Semaphore>(0);
    auto t = ticker(permits);
    ASSERT_TRUE(eventually([&] { return runs() == 1; }));  // the first run waits for its permit
    // Queued before the first timer exists, the tick is taken in the very step
    // that starts that timer, so it aborts the timer before it could fire.
    ASSERT_TRUE(t.address.try_do_send(CronTick{c.due}).ok());
    permits->release(1);
    ASSERT_TRUE(eventually([&] { return t.address.capacity() == 8u; }));  // the tick was taken
    testing::set_cron_delay(1h);  // timers started from now on never fire in this test
    permits->release(1000);
    // Had the 1 ms timer not been aborted, its tick would be handled before
    // this note, whose timer starts later and runs longer.
    auto later = rt_->spawn(note_after(20ms, t.address, "later"));
    EXPECT_TRUE(later.wait().ok());
    EXPECT_EQ(journal_->items(), c.journal);
    terminate(t);
  }
}

TEST_F(CronTest, ATimerThatFindsTheMailboxFullWaitsForRoom) {
  rt_ = std::make_unique<Runtime>(Runtime::Options{"cron-test", 1});
  testing::set_cron_delay(0ns);  // the first timer posts as soon as it runs
  auto permits = std::make_shared<Semaphore>(0);
  auto t = ticker(permits);
  ASSERT_TRUE(eventually([&] { return runs() == 1; }));
  ASSERT_TRUE(t.address.try_do_send(FillOwnMailbox{}).ok());
  permits->release(1000);
  // A lost tick would leave the task armed for ever.
  ASSERT_TRUE(eventually([&] { return runs() == 2; }));
  std::vector<std::string> expected{"task", "filled 8"};
  expected.insert(expected.end(), 8, "queued");
  expected.push_back("task");
  EXPECT_EQ(journal_->items(), expected);
  terminate(t);
}

TEST_F(CronTest, FailingPostStopIsReported) {
  testing::set_cron_delay(1h);
  auto events = std::make_shared<Journal>();
  auto [probe, t] = supervised_ticker(events, true);
  terminate(t);
  ASSERT_TRUE(eventually([&] { return events->size() == 4; }));
  EXPECT_EQ(events->items(), (std::vector<std::string>{"StateChanged(Created)", "StateChanged(Running)",
                                                        "StateChanged(Stopped)", "Terminated(post_stop failed)"}));
}

TEST_F(CronTest, SelfSupervisionIsRefusedWithItsOwnText) {
  testing::set_cron_delay(1h);
  auto events = std::make_shared<Journal>();
  auto [probe, t] = supervised_ticker(events);
  (void)t.address.blocking_send(Supervisor<Ticker>{t.address.boxed<SupervisionEvent<Ticker>>()})
      .value()
      .blocking_recv();
  auto lines = capture_.with_text("cannot set the actor itself as supervisor");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "actor::cron");
  // The supervisor set at creation still receives the reports.
  terminate(t);
  ASSERT_TRUE(eventually([&] { return events->size() == 4; }));
  EXPECT_EQ(events->items(), (std::vector<std::string>{"StateChanged(Created)", "StateChanged(Running)",
                                                        "StateChanged(Stopped)", "Terminated"}));
}

}  // namespace
}  // namespace orvane::test
