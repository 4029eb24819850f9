// Actor life cycle, supervision, the stop signal and error reports.
#include <gtest/gtest.h>

#include "test_actors.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

/// What each hook of a Hooked actor does.
struct Script {
  // Takes effect after spawn_child_in_pre_start, so with both flags set the hook fails while a
  // child is already running.
  bool pre_start_fails = false;
  bool post_start_fails = false;
  // Agree makes the hook return false and the actor ends; Refuse returns true and it runs on; Fail
  // returns an error, which also ends it.
  enum class Stopping { Agree, Refuse, Fail } stopping = Stopping::Agree;
  bool post_stop_fails = false;
  bool spawn_child_in_pre_start = false;
  bool spawn_child_in_post_start = false;
};

// Answered with 1. Because it queues behind earlier messages, its reply also tells a test that
// those have been dealt with.
struct Ping {
  using Reply = int;
};
// Asks for a graceful stop with this text as the error. When the stop is agreed the text arrives
// in Terminated; when it is refused it arrives in an Error event and the actor goes on.
struct RecordError {
  std::string text;
};
/// Ends the actor at once with an error.
struct TerminateWith {
  std::string text;
};
/// Calls Context::stop twice in one handler.
struct StopTwice {
  // Two distinct texts, so that the final report shows which of the two calls counted.
  std::string first, second;
};

/// Where a Hooked actor publishes the address of the child it started.
using ChildSlot = std::shared_ptr<Journal>;
// Guards last_child, which start_child writes from inside an actor's hook while the test body
// polls it.
inline std::mutex child_mu;
// A failed pre_start leaves the test with an error and no actor to ask, so the child's address is
// passed out through this variable.
inline std::optional<Address<Counter>> last_child;

// An actor whose hooks follow a Script. Each hook writes its name to the journal before it acts on
// the script, so a hook that goes on to fail still shows as entered.
class Hooked : public Actor<Hooked> {
 public:
  using Error = TestError;
  Hooked(Script script, std::shared_ptr<Journal> journal) : script_(script), journal_(std::move(journal)) {}

  Result<void, Error> pre_start(Context<Hooked>&) {
    journal_->add("pre_start");
    if (script_.spawn_child_in_pre_start) start_child();
    if (script_.pre_start_fails) return err(TestError("pre_start failed"));
    return {};
  }
  Task<Result<void, Error>> post_start(Context<Hooked>&) {
    journal_->add("post_start");
    if (script_.spawn_child_in_post_start) start_child();
    if (script_.post_start_fails) co_return err(TestError("post_start failed"));
    co_return Result<void, Error>();
  }
  // The returned bool answers "keep running?". The hook is consulted for a graceful stop but not
  // for a terminate. If it fails, its error replaces the one being reported:
  // RecordError{"dropped"} under Fail ends as Terminated(stopping failed).
  Task<Result<bool, Error>> stopping(Context<Hooked>&) {
    journal_->add("stopping");
    switch (script_.stopping) {
      case Script::Stopping::Refuse: co_return true;
      case Script::Stopping::Fail: co_return err(TestError("stopping failed"));
      default: co_return false;
    }
  }
  Task<Result<void, Error>> post_stop(Context<Hooked>& ctx) {
    // Records whether the mailbox was already closed when the hook ran. The tests expect closed=1,
    // which fixes the order: close first, then post_stop.
    journal_->add(std::string("post_stop closed=") + (ctx.address().is_closed() ? "1" : "0"));
    if (script_.post_stop_fails) co_return err(TestError("post_stop failed"));
    co_return Result<void, Error>();
  }
  Task<int> handle(Ping, Context<Hooked>&) {
    journal_->add("ping");
    co_return 1;
  }
  Task<void> handle(Hold h, Context<Hooked>&) {
    // Written before the wait, so a test that sees "hold" in the journal knows the actor is inside
    // this handler.
    journal_->add("hold");
    // With a gate that has no permits the actor stays here, taking no further message, until the
    // test releases one.
    auto permit = co_await h.gate->acquire();
  }
  Task<void> handle(RecordError m, Context<Hooked>& ctx) {
    ctx.stop(TestError(m.text));
    co_return;
  }
  // Lets a test make a supervisor link from the actor's own address.
  Task<void> handle(SupervisionEvent<Hooked>, Context<Hooked>&) { co_return; }
  Task<void> handle(TerminateWith m, Context<Hooked>& ctx) {
    // Unlike ctx.stop, this bypasses the stopping hook: even under Refuse the actor goes from
    // Running straight to Stopped and reports this error.
    ctx.terminate(TestError(m.text));
    co_return;
  }
  Task<void> handle(StopTwice m, Context<Hooked>& ctx) {
    ctx.stop(TestError(m.first));
    ctx.stop(TestError(m.second));
    co_return;
  }
  // The two throws cover both kinds of captured failure: a runtime_error carries a text that can
  // be logged, while an int has none to extract.
  Task<void> handle(Explode e, Context<Hooked>&) {
    if (e.with_text) throw std::runtime_error("kaboom");
    throw 42;
    // Never reached, but the keyword makes this function a coroutine. Without it the exceptions
    // would leave the plain call rather than arise inside the task.
    co_return;
  }

 private:
  void start_child() {
    auto child = Counter::create("child", std::nullopt, [&](auto&) { return Counter(journal_); });
    {
      std::lock_guard lock(child_mu);
      // The address is copied out before the move below takes the rest of the child, and the lock
      // covers just this write.
      last_child = child.value().address;
    }
    child_.emplace(std::move(child.value()));
  }

  Script script_;
  std::shared_ptr<Journal> journal_;
  // Ties the child to this object: once the parent is gone, however it ended, the child's mailbox
  // is expected to close.
  std::optional<ChildActor<Counter>> child_;
};

// Fixture with two journals: events_ holds what supervisors were told, hooks_ what the actors did
// themselves. Probes and actors created within one test share them, so a test that runs several
// scenarios must replace the journals or allow for entries from earlier ones.
class LifecycleTest : public ActorTest {
 protected:
  /// A probe supervisor; its journal receives the child's events in order.
  Address<Probe<Hooked>> probe() {
    auto guard = rt_->enter();
    auto p = Probe<Hooked>::create("probe", std::nullopt, [&](auto&) { return Probe<Hooked>(events_); });
    // The caller gets the address alone; the join handle is kept in the fixture so that it
    // outlives this call.
    probe_handles_.push_back(std::move(p.value().handle));
    return p.value().address;
  }

  // Creates an actor that follows `script`, by default with a new probe as its supervisor. The
  // Result is returned unchecked, since some tests want creation to fail. The factory runs within
  // the create call, so it may capture `script` by reference.
  Result<Spawned<Hooked>, TestError> create(Script script, bool supervised = true) {
    auto guard = rt_->enter();
    std::optional<Recipient<SupervisionEvent<Hooked>>> link;
    if (supervised) link = probe().boxed<SupervisionEvent<Hooked>>();
    return Hooked::create("hooked", std::move(link), [&](auto&) { return Hooked(script, hooks_); });
  }

  // Waits until the probe has recorded exactly this text; "Terminated" does not match
  // "Terminated(bad)". The probe handles events in its own task, so a finished join handle does
  // not mean that they have been recorded. A failed assertion here leaves this helper only, not
  // the calling test.
  void wait_for_event(const std::string& event) {
    ASSERT_TRUE(eventually([&] {
      auto items = events_->items();
      return std::find(items.begin(), items.end(), event) != items.end();
    })) << "no event " << event;
  }

  std::vector<std::string> texts(std::uint64_t id) {
    std::vector<std::string> out;
    for (auto& r : capture_.records()) {
      if (log::field_u64(r, "Actor", "id") == id && r.target.starts_with("actor::")) out.push_back(r.text);
    }
    return out;
  }

  std::shared_ptr<Journal> events_ = std::make_shared<Journal>();
  std::shared_ptr<Journal> hooks_ = std::make_shared<Journal>();
  std::vector<JoinHandle<void>> probe_handles_;
};

// Runs each way of stopping and compares the complete lists of events and hooks. The longest case
// has five events, fewer than the probe's mailbox holds, so none is lost to a full mailbox.
TEST_F(LifecycleTest, StopScenariosReportTheExactEventSequence) {
  struct Case {
    std::string name;
    Script script;
    std::function<void(const Address<Hooked>&)> act;
    // In order; the last entry is also the one waited for, so it must be the final event of the
    // scenario.
    std::vector<std::string> events;
    std::vector<std::string> hooks;
  };
  // Three rules show in the lists. Terminate skips both the Stopping state and the stopping hook.
  // A failed post_start never reaches Running, so post_stop is not run and Created is followed
  // directly by Terminated. When the loop and post_stop both fail, the loop's error is reported.
  const Case cases[] = {
      {"terminate", {}, [](auto& a) { (void)a.blocking_do_send(Signal::Terminate); },
       {"StateChanged(Created)", "StateChanged(Running)", "StateChanged(Stopped)", "Terminated"},
       {"pre_start", "post_start", "post_stop closed=1"}},
      {"graceful stop", {}, [](auto& a) { (void)a.blocking_do_send(Signal::Stop); },
       {"StateChanged(Created)", "StateChanged(Running)", "StateChanged(Stopping)", "StateChanged(Stopped)",
        "Terminated"},
       {"pre_start", "post_start", "stopping", "post_stop closed=1"}},
      {"error recorded by a handler", {}, [](auto& a) { (void)a.blocking_do_send(RecordError{"bad"}); },
       {"StateChanged(Created)", "StateChanged(Running)", "StateChanged(Stopping)", "StateChanged(Stopped)",
        "Terminated(bad)"},
       {"pre_start", "post_start", "stopping", "post_stop closed=1"}},
      {"terminate with an error from a handler", {.stopping = Script::Stopping::Refuse},
       [](auto& a) { (void)a.blocking_do_send(TerminateWith{"fatal"}); },
       {"StateChanged(Created)", "StateChanged(Running)", "StateChanged(Stopped)", "Terminated(fatal)"},
       {"pre_start", "post_start", "post_stop closed=1"}},
      {"post_start fails", {.post_start_fails = true}, [](auto&) {},
       {"StateChanged(Created)", "Terminated(post_start failed)"}, {"pre_start", "post_start"}},
      {"post_stop fails", {.post_stop_fails = true}, [](auto& a) { (void)a.blocking_do_send(Signal::Terminate); },
       {"StateChanged(Created)", "StateChanged(Running)", "StateChanged(Stopped)", "Terminated(post_stop failed)"},
       {"pre_start", "post_start", "post_stop closed=1"}},
      {"loop error wins over post_stop", {.post_stop_fails = true},
       [](auto& a) { (void)a.blocking_do_send(RecordError{"loop"}); },
       {"StateChanged(Created)", "StateChanged(Running)", "StateChanged(Stopping)", "StateChanged(Stopped)",
        "Terminated(loop)"},
       {"pre_start", "post_start", "stopping", "post_stop closed=1"}},
      {"stopping fails", {.stopping = Script::Stopping::Fail},
       [](auto& a) { (void)a.blocking_do_send(RecordError{"dropped"}); },
       {"StateChanged(Created)", "StateChanged(Running)", "StateChanged(Stopping)", "StateChanged(Stopped)",
        "Terminated(stopping failed)"},
       {"pre_start", "post_start", "stopping", "post_stop closed=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before create, which hands the current journals to the actor and its probe;
    // swapping them later would leave the test reading lists that nobody fills.
    events_ = std::make_shared<Journal>();
    hooks_ = std::make_shared<Journal>();
    auto spawned = create(c.script);
    // Holds even when post_start is scripted to fail: that hook's error comes as a Terminated
    // event, not as create's result.
    ASSERT_TRUE(spawned.ok());
    c.act(spawned.value().address);
    // The task ends normally in every case, since an actor's error travels in the Terminated event
    // and not through the join handle.
    EXPECT_TRUE(spawned.value().handle.wait().ok());
    wait_for_event(c.events.back());
    EXPECT_EQ(events_->items(), c.events);
    EXPECT_EQ(hooks_->items(), c.hooks);
  }
}

TEST_F(LifecycleTest, LifeCycleLinesCarryTheActorSpan) {
  auto spawned = create({});
  auto& address = spawned.value().address;
  (void)address.blocking_do_send(Signal::Terminate);
  // The records are read after the task has ended, so that the "stopped" line is among them.
  ASSERT_TRUE(spawned.value().handle.wait().ok());
  const auto id = address.index();
  std::vector<std::string> life;
  for (auto& r : capture_.records()) {
    // Drops the probe's own lines, which carry another id.
    if (log::field_u64(r, "Actor", "id") != id) continue;
    if (r.text.starts_with("Actor hooked")) {
      life.push_back(r.target + " " + r.text);
      EXPECT_EQ(log::field_str(r, "Actor", "label"), "hooked");
      EXPECT_EQ(r.level, log::Level::Debug);
    }
  }
  EXPECT_EQ(life, (std::vector<std::string>{"actor::actor Actor hooked created", "actor::context Actor hooked started",
                                            "actor::actor Actor hooked stopped"}));
}

TEST_F(LifecycleTest, StoppingThatRefusesKeepsTheActorRunning) {
  auto spawned = create({.stopping = Script::Stopping::Refuse});
  auto& address = spawned.value().address;
  (void)address.blocking_do_send(RecordError{"kept"});
  (void)address.blocking_do_send(Signal::Stop);
  // Queued behind the error and the stop, so the answer shows that the actor survived both
  // refusals and still serves requests.
  EXPECT_EQ(address.blocking_send(Ping{}).value().blocking_recv().value(), 1);
  // Nine events in all, one more than the probe's mailbox holds: let the probe
  // catch up before the last two, which would otherwise be dropped when it lags.
  ASSERT_TRUE(eventually([&] { return events_->size() == 7; }));
  (void)address.blocking_do_send(Signal::Terminate);
  ASSERT_TRUE(spawned.value().handle.wait().ok());
  wait_for_event("Terminated");
  // RecordError gives Stopping, Error(kept), Running. The plain Stop gives Stopping, Running, with
  // no Error event because there is nothing to report. With Created and Running that makes the
  // seven events awaited above; Terminate, which the hook cannot refuse, adds the last two.
  EXPECT_EQ(events_->items(),
            (std::vector<std::string>{"StateChanged(Created)", "StateChanged(Running)", "StateChanged(Stopping)",
                                      "Error(kept)", "StateChanged(Running)", "StateChanged(Stopping)",
                                      "StateChanged(Running)", "StateChanged(Stopped)", "Terminated"}));
}

TEST_F(LifecycleTest, FailedCreationLeavesNothingBehind) {
  // A failing constructor: no "created" line, no event.
  auto guard = rt_->enter();
  // Made before the failing actor, so its index is the smaller one in the comparison of ids below.
  auto link = probe().boxed<SupervisionEvent<Hooked>>();
  auto failed_ctor = Hooked::create("ctor", link, [](auto&) -> Result<Hooked, TestError> {
    return err(TestError("no value"));
  });
  ASSERT_FALSE(failed_ctor.ok());
  EXPECT_EQ(failed_ctor.error().message(), "no value");
  EXPECT_TRUE(capture_.with_text("Actor ctor created").empty());
  // The supervisor was set before the constructor ran, inside the new actor's span.
  auto set = capture_.with_text("Set Actor " + std::to_string(link.index()) + " as supervisor");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].target, "actor::context");
  EXPECT_EQ(log::field_str(set[0], "Actor", "label"), "ctor");
  // A record without an id counts as 0, which cannot exceed an index, so a missing field fails the
  // check too.
  EXPECT_GT(log::field_u64(set[0], "Actor", "id").value_or(0), link.index());

  // A failing pre_start: "created" and nothing after it; children it started are aborted.
  auto failed = create({.pre_start_fails = true, .spawn_child_in_pre_start = true});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "pre_start failed");
  EXPECT_EQ(capture_.with_text("Actor hooked created").size(), 1u);
  EXPECT_TRUE(capture_.with_text("Actor hooked started").empty());
  // An event that should not come cannot be waited for; the pause gives a wrongly sent one time to
  // reach the probe. Both failed creations report to the same journal, so the check covers the two
  // of them.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(events_->items().empty());

  // The ids taken are not reused.
  auto next = create({});
  ASSERT_TRUE(next.ok());
  EXPECT_GT(next.value().address.index(), link.index());
  (void)next.value().address.blocking_do_send(Signal::Terminate);
  EXPECT_TRUE(next.value().handle.wait().ok());
}

TEST_F(LifecycleTest, ChildrenDoNotOutliveTheirParent) {
  struct Case {
    std::string name;
    Script script;
    // Takes the whole Result, not an address, because in the first case creation fails and there
    // is no parent to address.
    std::function<void(Result<Spawned<Hooked>, TestError>&)> end_parent;
  };
  const Case cases[] = {
      {"pre_start fails", {.pre_start_fails = true, .spawn_child_in_pre_start = true}, [](auto& r) {
         EXPECT_FALSE(r.ok());
       }},
      {"post_start fails", {.post_start_fails = true, .spawn_child_in_pre_start = true}, [](auto& r) {
         EXPECT_TRUE(r.value().handle.wait().ok());
       }},
      {"post_start fails after starting a child",
       {.post_start_fails = true, .spawn_child_in_post_start = true}, [](auto& r) {
         EXPECT_TRUE(r.value().handle.wait().ok());
       }},
      {"handler panics", {.spawn_child_in_pre_start = true}, [](auto& r) {
         (void)r.value().address.blocking_do_send(Explode{});
         EXPECT_TRUE(r.value().handle.wait().ok());
       }},
      {"task aborted", {.spawn_child_in_pre_start = true}, [](auto& r) {
         r.value().handle.abort();
         // An abort is the one ending here that shows in the join handle; after a throwing handler
         // the handle still completes with ok.
         EXPECT_TRUE(r.value().handle.wait().error().is_cancelled());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(child_mu);
      // Clears what an earlier case may have left, so that the poll below cannot pick up the wrong
      // child.
      last_child.reset();
    }
    auto spawned = create(c.script, false);
    std::optional<Address<Counter>> child;
    // Polled because a child started in post_start may appear only after create has returned.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(child_mu);
      // Taking the address out leaves the slot empty for the next case.
      child = std::exchange(last_child, std::nullopt);
      return child.has_value();
    }));
    c.end_parent(spawned);
    // The child closes in its own time after the parent has ended, hence another poll.
    EXPECT_TRUE(eventually([&] { return child->is_closed(); }));
  }
}

/// An actor whose post_stop waits for a gate: its mailbox is closed while its
/// task still runs.
class SlowStop : public Actor<SlowStop> {
 public:
  using Error = TestError;
  explicit SlowStop(std::shared_ptr<Semaphore> gate) : gate_(std::move(gate)) {}
  Task<Result<void, Error>> post_stop(Context<SlowStop>&) {
    // One permit lets the hook pass at once; with none, the task hangs here until a release or an
    // abort.
    auto permit = co_await gate_->acquire();
    co_return Result<void, Error>();
  }

 private:
  std::shared_ptr<Semaphore> gate_;
};

TEST_F(LifecycleTest, StoppingAChild) {
  struct Case {
    std::string name;
    bool mailbox_closed_first;  // the child is already past its loop
  };
  const Case cases[] = {{"running child", false}, {"child whose mailbox has closed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log lines are counted below, so those of the previous case must go.
    capture_.clear();
    auto guard = rt_->enter();
    // The running child gets a permit and can finish its stop unaided. The other gets none, so
    // just an abort can end it.
    auto gate = std::make_shared<Semaphore>(c.mailbox_closed_first ? 0 : 1);
    auto child = SlowStop::run(SlowStop(gate), "child").value();
    const auto id = std::to_string(child.address.index());
    if (c.mailbox_closed_first) {
      ASSERT_TRUE(child.address.blocking_do_send(Signal::Terminate).ok());
      // The mailbox closes before post_stop waits at the gate. Waiting for that makes sure
      // stop_child finds it closed, which is what this case is about.
      ASSERT_TRUE(eventually([&] { return child.address.is_closed(); }));
    }
    auto stopper = rt_->spawn(stop_child(child.address, child.handle, "test::parent"));
    // Without the abort the child would wait in post_stop for good.
    const bool stopped = eventually([&] { return stopper.is_finished(); });
    // If the abort did not come, this frees the child so that the wait below cannot hang and the
    // test fails by its assertion instead.
    if (!stopped) gate->release(1);
    EXPECT_TRUE(stopper.wait().ok());  // it refers to `child`, which must outlive it
    // Checked only after the wait: returning earlier would destroy `child` while the stopper still
    // refers to it.
    ASSERT_TRUE(stopped);

    auto warn = capture_.with_text("Could not stop Actor");
    if (c.mailbox_closed_first) {
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_EQ(warn[0].text, "Could not stop Actor " + id + ": channel closed");
      EXPECT_EQ(warn[0].level, log::Level::Warn);
      EXPECT_EQ(warn[0].target, "test::parent");
      EXPECT_TRUE(capture_.with_text("Actor child stopped").empty());  // aborted, not ended
    } else {
      EXPECT_TRUE(warn.empty());
      EXPECT_EQ(capture_.with_text("Actor child stopped").size(), 1u);
    }
    // Logged in both cases: a refused stop message does not spare the parent the wait.
    auto waiting = capture_.with_text("Waiting for Actor " + id + " to stop");
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].level, log::Level::Debug);
    EXPECT_TRUE(child.address.is_closed());
  }
}

TEST_F(LifecycleTest, PanicsAreCapturedAndLogged) {
  struct Case {
    bool with_text;
    std::string line;
  };
  const Case cases[] = {
      {true, "Actor hooked panicked: kaboom"},
      {false, "Actor hooked panicked: could not capture the panic message"},
  };
  for (const auto& c : cases) {
    events_ = std::make_shared<Journal>();
    capture_.clear();
    auto spawned = create({});
    auto& address = spawned.value().address;
    // Sent as a request, so that the reply side can be observed as well. An ok result means just
    // that the message was accepted; the throw comes later, in the handler.
    auto waiting = address.blocking_send(Explode{c.with_text});
    ASSERT_TRUE(waiting.ok());
    EXPECT_TRUE(spawned.value().handle.wait().ok());  // the join handle completes normally
    auto reply = waiting.value().blocking_recv();
    EXPECT_FALSE(reply.ok());  // the requester sees its reply channel closed
    auto lines = capture_.with_text("panicked");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.line);
    EXPECT_EQ(lines[0].level, log::Level::Error);
    EXPECT_EQ(lines[0].target, "actor::actor");
    EXPECT_TRUE(address.is_closed());
    EXPECT_FALSE(address.blocking_do_send(Ping{}).ok());
    std::this_thread::sleep_for(20ms);
    // The prefix matches Terminated with or without an error text. After a throw the supervisor is
    // told nothing of the end, and the usual "stopped" line is missing too.
    for (auto& e : events_->items()) EXPECT_FALSE(e.starts_with("Terminated"));
    EXPECT_TRUE(capture_.with_text("Actor hooked stopped").empty());
  }
}

TEST_F(LifecycleTest, WithoutSupervisorErrorsAreLogged) {
  // Refuse keeps the actor alive after the error, which makes it an Error event, logged as a
  // warning. The failed post_start below ends its actor, so that one is a Terminated event with an
  // error, logged at error level.
  auto spawned = create({.stopping = Script::Stopping::Refuse}, /*supervised=*/false);
  auto& address = spawned.value().address;
  const auto id = std::to_string(address.index());
  (void)address.blocking_do_send(RecordError{"soft"});
  // The answer comes after the refused stop has been processed, so the log can be read without
  // polling.
  EXPECT_EQ(address.blocking_send(Ping{}).value().blocking_recv().value(), 1);
  auto warn = capture_.with_text("Actor " + id + " error: soft");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);

  auto second = create({.post_start_fails = true}, false);
  EXPECT_TRUE(second.value().handle.wait().ok());
  auto error = capture_.with_text("Actor " + std::to_string(second.value().address.index()) +
                                  " error: post_start failed");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].level, log::Level::Error);
  EXPECT_EQ(error[0].target, "actor::actor");

  (void)address.blocking_do_send(Signal::Terminate);
  EXPECT_TRUE(spawned.value().handle.wait().ok());
}

TEST_F(LifecycleTest, SupervisorMessageSetsRefusesAndClears) {
  auto spawned = create({}, false);
  auto& address = spawned.value().address;
  const auto id = std::to_string(address.index());

  // Clearing a link that is not set: no line.
  auto r0 = address.blocking_send(Supervisor<Hooked>{std::nullopt}).value().blocking_recv();
  EXPECT_TRUE(r0.ok());
  EXPECT_TRUE(capture_.with_text("Unset supervisor").empty());

  // A real supervisor receives the events from now on.
  auto p = probe();
  (void)address.blocking_send(Supervisor<Hooked>{p.boxed<SupervisionEvent<Hooked>>()}).value().blocking_recv();

  // The actor itself is refused, with the DEBUG line first, and the supervisor
  // set before stays.
  (void)address.blocking_send(Supervisor<Hooked>{address.boxed<SupervisionEvent<Hooked>>()}).value().blocking_recv();
  auto set_self = capture_.with_text("Set Actor " + id + " as supervisor");
  ASSERT_EQ(set_self.size(), 1u);
  auto refused = capture_.with_text("Could not set the actor itself as supervisor");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, log::Level::Warn);
  EXPECT_EQ(refused[0].target, "actor::context");

  (void)address.blocking_do_send(Signal::Stop);
  EXPECT_TRUE(spawned.value().handle.wait().ok());
  wait_for_event("Terminated");
  // Created and Running are absent: they were reported before the link was set, and a new
  // supervisor is not told of past states.
  EXPECT_EQ(events_->items(),
            (std::vector<std::string>{"StateChanged(Stopping)", "StateChanged(Stopped)", "Terminated"}));

  // Clearing a link that is set logs.
  auto second = create({}, true);
  (void)second.value().address.blocking_send(Supervisor<Hooked>{std::nullopt}).value().blocking_recv();
  // Exactly one line for the whole test, so this also confirms that the first, empty clearing
  // logged nothing.
  EXPECT_EQ(capture_.with_text("Unset supervisor").size(), 1u);
  (void)second.value().address.blocking_do_send(Signal::Terminate);
  EXPECT_TRUE(second.value().handle.wait().ok());
}

TEST_F(LifecycleTest, StopTwiceReportsTheSecondError) {
  auto spawned = create({});
  (void)spawned.value().address.blocking_do_send(StopTwice{"first", "second"});
  EXPECT_TRUE(spawned.value().handle.wait().ok());
  wait_for_event("Terminated(second)");
  // Each of the two calls reports its own Stopping, but just the later error survives to the final
  // event.
  EXPECT_EQ(events_->items(),
            (std::vector<std::string>{"StateChanged(Created)", "StateChanged(Running)", "StateChanged(Stopping)",
                                      "StateChanged(Stopping)", "StateChanged(Stopped)", "Terminated(second)"}));
}

TEST_F(LifecycleTest, RunStartsWithoutSupervisorAndQueuedMessagesAreDropped) {
  auto guard = rt_->enter();
  auto spawned = Hooked::run(Hooked({}, hooks_), "runner");
  ASSERT_TRUE(spawned.ok());
  auto& address = spawned.value().address;
  // Held in a handler, the actor cannot close its mailbox before both sends.
  auto gate = std::make_shared<Semaphore>(0);
  ASSERT_TRUE(address.try_do_send(Hold{gate}).ok());
  // Three entries mean that the actor is now inside the Hold handler with nothing else taken from
  // its mailbox.
  ASSERT_TRUE(eventually([&] { return hooks_->size() == 3; }));  // pre_start, post_start, hold
  // Terminate, then a request behind it: the request is destroyed unhandled.
  ASSERT_TRUE(address.try_do_send(Signal::Terminate).ok());
  // Accepted because the mailbox is still open; acceptance is no promise that the request will be
  // handled.
  auto behind = address.try_send(Ping{});
  ASSERT_TRUE(behind.ok());
  gate->release(1);
  EXPECT_TRUE(spawned.value().handle.wait().ok());
  // The dropped request closes its reply channel, so the waiting side gets an error instead of
  // blocking for good.
  EXPECT_FALSE(behind.value().blocking_recv().ok());
  // No "ping", since the request was dropped, and no "stopping", since Terminate does not ask.
  EXPECT_EQ(hooks_->items(), (std::vector<std::string>{"pre_start", "post_start", "hold", "post_stop closed=1"}));
  EXPECT_EQ(capture_.with_text("Actor runner created").size(), 1u);
}

TEST_F(LifecycleTest, FullSupervisorMissesEventsSilently) {
  auto guard = rt_->enter();
  // A supervisor that never reads: a channel-backed recipient with 8 slots.
  auto [link, reader] = Recipient<SupervisionEvent<Hooked>>::create();
  for (int i = 0; i < 3; ++i) {
    auto filler = create({}, false);
    (void)filler.value().address.blocking_do_send(Signal::Terminate);
    EXPECT_TRUE(filler.value().handle.wait().ok());
  }
  // Reports go to the link from here on, so the actor's own events may already hold some of the
  // eight slots when the loop below tops them up.
  auto spawned = Hooked::create("quiet", link, [&](auto&) { return Hooked({}, hooks_); });
  // Fill the link so that later events do not fit.
  while (link.try_do_send(SupervisionEvent<Hooked>{typename SupervisionEvent<Hooked>::StateChanged{
                              spawned.value().address, ActorState::Running}})
             .ok()) {
  }
  (void)spawned.value().address.blocking_do_send(Signal::Terminate);
  // The actor still finishes with its supervisor's channel full, because reports are offered once
  // and never waited for.
  EXPECT_TRUE(spawned.value().handle.wait().ok());
  // The log stands in for an absent link, not for a full one, so the lost reports leave no line.
  EXPECT_TRUE(capture_.with_text("error").empty());
}

}  // namespace
}  // namespace orvane::test
