// Spawned tasks and their join handles: outcomes and panics, abort at the next
// suspension point, shutdown of a runtime with pending tasks, the current
// runtime and which threads drive it, the blocking pool and worker names.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvane/runtime/bounded_channel.hpp"
#include "orvane/runtime/oneshot.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/runtime/select.hpp"
#include "orvane/runtime/semaphore.hpp"
#include "orvane/runtime/time.hpp"
#include "orvane/test/latch.hpp"
#include "support.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::DropLog;
using test::Probe;
using IntChannel = BoundedChannel<int>;

Task<int> answer() { co_return 42; }

Task<int> throw_runtime_error() {
  throw std::runtime_error("boom");
  co_return 0;
}

Task<int> throw_out_of_range() {
  throw std::out_of_range("deep");
  co_return 0;
}

Task<int> throw_after_suspending() {
  co_await sleep(1ms);
  co_return co_await throw_out_of_range();
}

Task<int> throw_int() {
  throw 7;
  co_return 0;
}

Task<JoinResult<int>> await_handle(JoinHandle<int> h) { co_return co_await h; }

TEST(TaskOutcome, ValueOrPanicReachesTheJoinHandle) {
  struct Case {
    const char* name;
    Task<int> (*make)();
    std::optional<int> value;
    std::optional<std::string> panic;
  };
  const Case cases[] = {
      {"value", answer, 42, std::nullopt},
      {"std::exception", throw_runtime_error, std::nullopt, "boom"},
      {"from a nested task after a suspension", throw_after_suspending, std::nullopt, "deep"},
      {"not a std::exception", throw_int, std::nullopt, std::nullopt},
  };
  Runtime rt({"task-outcome", 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto waited = rt.spawn(c.make()).wait();
    auto awaited = rt.spawn(await_handle(rt.spawn(c.make()))).wait();
    ASSERT_TRUE(awaited.ok());  // the awaiting task itself did not panic
    for (auto* r : {&waited, &awaited.value()}) {
      if (c.value) {
        ASSERT_TRUE(r->ok());
        EXPECT_EQ(r->value(), *c.value);
      } else {
        ASSERT_FALSE(r->ok());
        EXPECT_TRUE(r->error().is_panic());
        EXPECT_FALSE(r->error().is_cancelled());
        EXPECT_EQ(r->error().panic_message(), c.panic);
      }
    }
  }
  // No panic escaped onto a worker thread: the runtime still serves.
  EXPECT_EQ(rt.spawn(answer()).wait().value(), 42);
}

struct Trace {
  std::atomic<bool> reached{false};
  std::atomic<bool> before_suspension{false};
  std::atomic<bool> after{false};
};

/// Holds a local that logs its destruction, then waits in `blocker`.
Task<void> victim(Task<void> blocker, int id, std::shared_ptr<DropLog> log, Trace* trace) {
  Probe local(id, std::move(log));
  trace->reached = true;
  co_await std::move(blocker);
  trace->after = true;
}

Task<void> in_recv(IntChannel::Receiver rx) { (void)co_await rx.recv(); }
Task<void> in_send(IntChannel::Sender tx) { (void)co_await tx.send(1); }
Task<void> in_sleep() { co_await sleep(1h); }
Task<void> in_acquire(Semaphore* sem) { auto permit = co_await sem->acquire(); }
Task<void> in_oneshot(OneShotReceiver<int> rx) { (void)co_await rx; }
Task<void> in_join(JoinHandle<void>* h) { (void)co_await *h; }
Task<void> in_timeout() { (void)co_await timeout(1h, in_sleep()); }

/// What the blockers wait on; kept alive so that nothing ever arrives.
struct Blockers {
  explicit Blockers(Runtime& r) : rt(r) {}
  Runtime& rt;
  IntChannel::Sender open_tx;
  IntChannel::Receiver full_rx;
  Semaphore sem{0};
  OneShotSender<int> reply;
  JoinHandle<void> never;
};

TEST(TaskAbort, ABlockedTaskStopsAtOnceAndItsLocalsAreDestroyed) {
  struct Case {
    const char* name;
    Task<void> (*make)(Blockers&);
  };
  const Case cases[] = {
      {"channel receive",
       [](Blockers& b) {
         auto [tx, rx] = IntChannel::create(1);
         b.open_tx = std::move(tx);
         return in_recv(std::move(rx));
       }},
      {"channel send",
       [](Blockers& b) {
         auto [tx, rx] = IntChannel::create(1);
         EXPECT_TRUE(tx.try_send(0).ok());
         b.full_rx = std::move(rx);
         return in_send(std::move(tx));
       }},
      {"sleep", [](Blockers&) { return in_sleep(); }},
      {"semaphore", [](Blockers& b) { return in_acquire(&b.sem); }},
      {"oneshot",
       [](Blockers& b) {
         auto [tx, rx] = oneshot<int>();
         b.reply = std::move(tx);
         return in_oneshot(std::move(rx));
       }},
      {"join handle",
       [](Blockers& b) {
         b.never = b.rt.spawn(in_sleep());
         return in_join(&b.never);
       }},
      {"timeout", [](Blockers&) { return in_timeout(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<DropLog>();
    Trace trace;
    Runtime rt({"task-abort", 1});
    Blockers blockers(rt);
    auto h = rt.spawn(victim(c.make(blockers), 1, log, &trace));
    test::settle(rt);
    ASSERT_TRUE(trace.reached);
    h.abort();
    auto r = h.wait();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_FALSE(trace.after);
    EXPECT_EQ(log->count(1), 1u);
    if (blockers.full_rx) {
      // The withdrawn send queued nothing.
      EXPECT_EQ(blockers.full_rx.try_recv(), 0);
      EXPECT_EQ(blockers.full_rx.try_recv(), std::nullopt);
    }
    EXPECT_TRUE(blockers.reply.is_closed());  // the receiver went with the task
    EXPECT_EQ(blockers.sem.available(), 0u);
  }
}

Task<void> spin_until(const std::atomic<bool>* go) {
  while (!go->load()) std::this_thread::yield();
  co_return;
}

TEST(TaskAbort, BeforeItsFirstRunNoTaskCodeRuns) {
  Runtime rt({"task-abort0", 1});
  std::atomic<bool> go{false};
  auto busy = rt.spawn(spin_until(&go));  // holds the only worker
  auto log = std::make_shared<DropLog>();
  Trace trace;
  auto h = rt.spawn(victim(in_sleep(), 1, log, &trace));
  h.abort();
  go = true;
  auto r = h.wait();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(trace.reached);
  EXPECT_EQ(log->size(), 0u);
  EXPECT_TRUE(busy.wait().ok());
}

Task<void> run_until_released(const std::atomic<bool>* go, Trace* trace) {
  trace->reached = true;
  while (!go->load()) std::this_thread::yield();
  trace->before_suspension = true;
  co_await sleep(1ms);
  trace->after = true;
}

TEST(TaskAbort, WhileRunningTakesEffectAtTheNextSuspensionPoint) {
  Runtime rt({"task-abort1", 2});
  std::atomic<bool> go{false};
  Trace trace;
  auto h = rt.spawn(run_until_released(&go, &trace));
  ASSERT_TRUE(test::eventually([&] { return trace.reached.load(); }));
  h.abort();
  go = true;
  auto r = h.wait();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(trace.before_suspension);
  EXPECT_FALSE(trace.after);
}

TEST(TaskAbort, AbortingAFinishedTaskChangesNothing) {
  Runtime rt({"task-abort2", 2});
  auto h = rt.spawn(answer());
  ASSERT_TRUE(test::eventually([&] { return h.is_finished(); }));
  h.abort();
  h.abort();
  auto r = h.wait();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 42);
  h.abort();
}

struct BlockingCall {
  const char* name;
  std::function<void()> call;
};

/// The names of the calls that were not refused with std::logic_error.
Task<std::vector<std::string>> try_each(const std::vector<BlockingCall>* calls) {
  std::vector<std::string> accepted;
  for (const auto& c : *calls) {
    try {
      c.call();
      accepted.emplace_back(c.name);
    } catch (const std::logic_error&) {
    }
  }
  co_return accepted;
}

TEST(RuntimeThreads, BlockingCallsAreRefusedOnAWorkerAndChangeNothing) {
  auto log = std::make_shared<DropLog>();
  Runtime rt({"task-refuse", 1});
  auto [tx, rx] = BoundedChannel<Probe>::create(2);
  ASSERT_TRUE(tx.try_send(Probe(1, log)).ok());
  auto [reply_tx, reply_rx] = oneshot<int>();
  ASSERT_TRUE(reply_tx.send(5).ok());
  auto other = rt.spawn(answer());
  ASSERT_TRUE(test::eventually([&] { return other.is_finished(); }));

  // clang 14 cannot capture structured bindings in lambdas.
  auto& sender = tx;
  auto& receiver = rx;
  auto& reply_receiver = reply_rx;
  const std::vector<BlockingCall> calls = {
      {"BoundedChannel blocking_send", [&] { (void)sender.blocking_send(Probe(2, log)); }},
      {"BoundedChannel blocking_recv", [&] { (void)receiver.blocking_recv(); }},
      {"OneShot blocking_recv", [&] { (void)reply_receiver.blocking_recv(); }},
      {"JoinHandle::wait", [&] { (void)other.wait(); }},
      {"Runtime::block_on", [&] { (void)rt.block_on(answer()); }},
  };
  auto accepted = rt.spawn(try_each(&calls)).wait();
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted.value(), std::vector<std::string>{});

  // The refused send destroyed its value without queueing it; the refused
  // receives and the refused wait took nothing.
  EXPECT_EQ(log->count(2), 1u);
  EXPECT_EQ(rx.len(), 1u);
  EXPECT_EQ(rx.try_recv()->id(), 1);
  EXPECT_EQ(reply_rx.try_recv()->value(), 5);
  EXPECT_EQ(other.wait().value(), 42);
}

TEST(RuntimeShutdown, PendingTasksAreDestroyedAndTheirHandlesReportCancelled) {
  auto log = std::make_shared<DropLog>();
  IntChannel::Sender keep_open;  // outlives the runtime: the receive never ends by itself
  JoinHandle<void> never;
  Trace traces[3];
  std::vector<JoinHandle<void>> handles;
  {
    Runtime rt({"rt-shutdown", 2});
    auto [tx, rx] = IntChannel::create(1);
    keep_open = std::move(tx);
    handles.push_back(rt.spawn(victim(in_recv(std::move(rx)), 1, log, &traces[0])));
    handles.push_back(rt.spawn(victim(in_sleep(), 2, log, &traces[1])));
    never = rt.spawn(in_sleep());
    handles.push_back(rt.spawn(victim(in_join(&never), 3, log, &traces[2])));
    for (auto& t : traces) ASSERT_TRUE(test::eventually([&] { return t.reached.load(); }));
  }
  for (auto& h : handles) {
    auto r = h.wait();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
  }
  for (auto& t : traces) EXPECT_FALSE(t.after);
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(log->count(id), 1u) << id;
  EXPECT_TRUE(never.wait().error().is_cancelled());
  // The receive's end of the channel went with its task.
  EXPECT_TRUE(keep_open.is_closed());
}

Task<std::pair<Runtime*, bool>> where_am_i() {
  co_return std::pair{Runtime::current(), Runtime::current_thread_drives_runtime()};
}

TEST(RuntimeCurrent, EnterGuardLetsAHostThreadSpawnWithoutDrivingTheRuntime) {
  Runtime a({"rt-a", 1});
  Runtime b({"rt-b", 1});
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_THROW((void)spawn(answer()), std::logic_error);
  {
    auto guard = a.enter();
    EXPECT_EQ(Runtime::current(), &a);
    EXPECT_FALSE(Runtime::current_thread_drives_runtime());
    EXPECT_EQ(spawn(where_am_i()).wait().value(), std::pair(&a, true));
    {
      Runtime::EnterGuard inner(b);
      EXPECT_EQ(Runtime::current(), &b);
      EXPECT_EQ(spawn(where_am_i()).wait().value(), std::pair(&b, true));
    }
    EXPECT_EQ(Runtime::current(), &a);
  }
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_THROW((void)spawn_blocking([] { return 0; }), std::logic_error);
}

TEST(RuntimeCurrent, OnlyWorkerThreadsDriveTheRuntime) {
  Runtime rt({"rt-roles", 2});
  EXPECT_FALSE(Runtime::current_thread_drives_runtime());
  EXPECT_EQ(rt.spawn(where_am_i()).wait().value(), std::pair(&rt, true));
  auto blocking = rt.spawn_blocking([] { return std::pair{Runtime::current(), Runtime::current_thread_drives_runtime()}; });
  EXPECT_EQ(blocking.wait().value(), std::pair(&rt, false));
  std::pair<Runtime*, bool> plain{&rt, true};
  std::thread([&] { plain = {Runtime::current(), Runtime::current_thread_drives_runtime()}; }).join();
  EXPECT_EQ(plain, (std::pair<Runtime*, bool>(nullptr, false)));
}

Task<int> await_blocking(Runtime* rt) { co_return (co_await rt->spawn_blocking([] { return 5; })).value(); }

TEST(SpawnBlocking, ResultOrPanicReachesTheJoinHandle) {
  Runtime rt({"rt-blk", 1});
  EXPECT_EQ(rt.spawn_blocking([] { return 6 * 7; }).wait().value(), 42);
  std::atomic<bool> ran{false};
  EXPECT_TRUE(rt.spawn_blocking([&] { ran = true; }).wait().ok());
  EXPECT_TRUE(ran);
  auto bad = rt.spawn_blocking([]() -> int { throw std::runtime_error("blocking boom"); }).wait();
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is_panic());
  EXPECT_EQ(bad.error().panic_message(), "blocking boom");
  EXPECT_EQ(rt.spawn(await_blocking(&rt)).wait().value(), 5);
}

TEST(SpawnBlocking, AJobWaitingForALaterJobDoesNotHoldItBack) {
  Runtime rt({"rt-blk-pool", 1, 4});
  // Leave one blocking thread idle: the next job goes to it.
  const pid_t idle = rt.spawn_blocking([] { return test::this_tid(); }).wait().value();
  ASSERT_TRUE(test::eventually([&] { return test::thread_sleeps(idle); }));

  std::promise<void> later_ran;
  auto signal = later_ran.get_future();
  auto first = rt.spawn_blocking([&] { return signal.wait_for(test::kPatience) == std::future_status::ready; });
  auto later = rt.spawn_blocking([&] { later_ran.set_value(); });
  EXPECT_TRUE(first.wait().value()) << "the later job waited for the earlier one's thread";
  EXPECT_TRUE(later.wait().ok());
}

TEST(SpawnBlocking, AJobRefusedWhileTheRuntimeShutsDownIsReportedCancelled) {
  auto rt = std::make_unique<Runtime>(Runtime::Options{"rt-blk-stop", 1, 2});
  Runtime* runtime = rt.get();
  orvane::test::Latch started(1);
  // Runs while the runtime is destroyed: each job it spawns runs until the
  // pool stops taking work, and the first one refused must end its wait.
  auto spawner = rt->spawn_blocking([&] {
    started.count_down();
    for (;;) {
      auto r = runtime->spawn_blocking([] {}).wait();
      if (!r.ok()) return r.error().is_cancelled();
    }
  });
  started.wait();
  rt.reset();
  EXPECT_TRUE(spawner.wait().value());
}

TEST(SpawnAbandonable, TheShutdownLeavesAStuckJobRunningAndCancelsTheJobsBehindIt) {
  auto rt = std::make_unique<Runtime>(Runtime::Options{"rt-abandon", 1, 1});
  auto started = std::make_shared<test::Latch>(1);
  auto release = std::make_shared<test::Latch>(1);
  // As a read on a file system that stopped answering: it owns what it uses.
  auto stuck = rt->spawn_abandonable([started, release, owned = std::make_shared<int>(7)] {
    started->count_down();
    release->wait();
    return *owned;
  });
  started->wait();
  // The only blocking thread is taken: these wait in the queue.
  auto queued = rt->spawn_abandonable([] { return 8; });
  auto plain = rt->spawn_blocking([] { return 9; });
  rt.reset();
  for (auto* behind : {&queued, &plain}) {
    auto dropped = behind->wait();
    ASSERT_FALSE(dropped.ok());
    EXPECT_TRUE(dropped.error().is_cancelled());
  }
  EXPECT_FALSE(stuck.is_finished());
  // The job ends after its runtime, and its outcome still arrives.
  release->count_down();
  EXPECT_EQ(stuck.wait().value(), 7);
}

TEST(SpawnAbandonable, NoRuntimeIsCurrentInTheJob) {
  Runtime rt({"rt-abandon-cur", 1});
  EXPECT_EQ(rt.spawn_abandonable([] { return Runtime::current(); }).wait().value(), nullptr);
  EXPECT_EQ(rt.spawn_blocking([] { return Runtime::current(); }).wait().value(), &rt);
}

Task<std::optional<JoinResult<int>>> join_or_stop(JoinHandle<int>* job, std::shared_ptr<StopSignal> stop) {
  co_return co_await join_unless_stopped(*job, *stop);
}

TEST(JoinUnlessStopped, GivesTheOutcomeOfAJobThatEndsFirstAndNothingOnceTheStopIsRaised) {
  {
    Runtime rt({"rt-join-first", 1});
    auto job = rt.spawn_blocking([] { return 4; });
    auto outcome = rt.spawn(join_or_stop(&job, rt.stop_signal())).wait().value();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->value(), 4);
  }
  for (const bool raised_first : {false, true}) {
    SCOPED_TRACE(raised_first);
    Runtime rt({"rt-join-stop", 1});
    auto release = std::make_shared<test::Latch>(1);
    auto job = rt.spawn_abandonable([release] {
      release->wait();
      return 5;
    });
    if (raised_first) rt.request_stop();
    auto waiter = rt.spawn(join_or_stop(&job, rt.stop_signal()));
    test::settle(rt);  // waiting, unless the stop came first
    rt.request_stop();
    auto outcome = waiter.wait().value();
    EXPECT_FALSE(outcome.has_value());
    release->count_down();
    EXPECT_EQ(job.wait().value(), 5);
  }
}

std::string thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::thread::id, std::string>> runs;
  void record() {
    std::lock_guard lock(mu);
    runs.emplace_back(std::this_thread::get_id(), thread_name());
  }
};

/// Records the thread at each of several resumptions.
Task<void> record_threads(Seen* seen) {
  for (int i = 0; i < 3; ++i) {
    seen->record();
    co_await sleep(1ms);
  }
  seen->record();
}

TEST(RuntimeThreads, SingleThreadRuntimeRunsEverythingOnOneThreadNamedAsGiven) {
  for (const char* name : {"network-source", "file-source"}) {
    SCOPED_TRACE(name);
    Seen seen;
    {
      Runtime rt({name, 1});
      std::vector<JoinHandle<void>> hs;
      for (int i = 0; i < 8; ++i) hs.push_back(rt.spawn(record_threads(&seen)));
      for (auto& h : hs) ASSERT_TRUE(h.wait().ok());
    }
    ASSERT_EQ(seen.runs.size(), 32u);
    std::set<std::thread::id> threads;
    for (const auto& [id, thread] : seen.runs) {
      threads.insert(id);
      EXPECT_EQ(thread, name);
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  }
}

TEST(RuntimeThreads, WorkersAndBlockingThreadsAreNamedAfterTheRuntime) {
  Seen seen;
  Runtime rt({"pool", 3});
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 12; ++i) hs.push_back(rt.spawn(record_threads(&seen)));
  for (auto& h : hs) ASSERT_TRUE(h.wait().ok());
  const std::set<std::string> workers{"pool-0", "pool-1", "pool-2"};
  for (const auto& run : seen.runs) EXPECT_EQ(workers.count(run.second), 1u) << run.second;
  EXPECT_EQ(rt.spawn_blocking([] { return thread_name(); }).wait().value(), "pool-blk");
}

// Echoes every value back until the requests end; reports its worker's id first.
Task<void> echo(IntChannel::Receiver requests, IntChannel::Sender replies, std::shared_ptr<std::atomic<pid_t>> tid) {
  tid->store(test::this_tid());
  while (auto v = co_await requests.recv()) {
    if (!(co_await replies.send(*v)).ok()) co_return;
  }
}

TEST(RuntimeThreads, AWorkerHandingOverQuicklyToAnotherThreadStillFallsAsleepWhenItGoesQuiet) {
  // Round trips with a plain thread wake the worker from short sleeps, after
  // which it spins for the next one; the spin is bounded, and once the plain
  // thread stops the worker sleeps, here and after a second run of them.
  Runtime rt({"rt-quiet", 1});
  auto [requests_tx, requests_rx] = IntChannel::create(1);
  auto [replies_tx, replies_rx] = IntChannel::create(1);
  auto tid = std::make_shared<std::atomic<pid_t>>(0);
  auto task = rt.spawn(echo(std::move(requests_rx), std::move(replies_tx), tid));
  for (int run = 0; run < 2; ++run) {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(requests_tx.blocking_send(i).ok());
      ASSERT_EQ(replies_rx.blocking_recv(), i);
    }
    ASSERT_TRUE(test::eventually([&] { return tid->load() != 0 && test::thread_sleeps(tid->load()); }))
        << "run " << run;
  }
  { auto done = std::move(requests_tx); }
  EXPECT_TRUE(task.wait().ok());
}

// Echoes every value into `out` until the values end.
Task<void> echo_into(IntChannel::Receiver in, IntChannel::Sender out) {
  while (auto v = co_await in.recv()) {
    if (!(co_await out.send(*v)).ok()) co_return;
  }
}

// Each round sends the round's number to every echo task at once, then takes
// their echoes; counts the rounds whose echoes all came back right.
Task<void> fan_out_rounds(std::vector<IntChannel::Sender> outs, IntChannel::Receiver echoes, int rounds,
                          std::shared_ptr<std::atomic<int>> done) {
  for (int r = 0; r < rounds; ++r) {
    for (auto& out : outs) {
      if (!(co_await out.send(r)).ok()) co_return;
    }
    for (std::size_t i = 0; i < outs.size(); ++i) {
      auto v = co_await echoes.recv();
      if (!v || *v != r) co_return;
    }
    done->store(r + 1);
  }
}

TEST(RuntimeThreads, WakesBetweenTwoRuntimesAreNeverLostWhetherHeldOrSpunFor) {
  // Every round wakes four tasks on the other runtime at once and four echoes
  // come back one by one. A single worker holds its wakes for other runtimes
  // until it runs dry, several hand them over after each task step; the other
  // side's workers spin for them or sleep. A wake lost anywhere stops the rounds.
  struct Case {
    std::size_t producer_workers;
    std::size_t echo_workers;
  };
  for (const auto c : {Case{1, 2}, Case{2, 1}, Case{1, 1}, Case{2, 2}}) {
    Runtime::Options producer_options{"rt-fan", c.producer_workers};
    Runtime::Options echo_options{"rt-echo", c.echo_workers};
    Runtime producer_rt(producer_options);
    Runtime echo_rt(echo_options);
    constexpr int kEchoes = 4;
    constexpr int kRounds = 3000;
    auto [echo_tx, echo_rx] = IntChannel::create(1);
    std::vector<IntChannel::Sender> outs;
    std::vector<JoinHandle<void>> echoes;
    for (int i = 0; i < kEchoes; ++i) {
      auto [tx, rx] = IntChannel::create(1);
      outs.push_back(std::move(tx));
      echoes.push_back(echo_rt.spawn(echo_into(std::move(rx), echo_tx)));
    }
    { auto dropped = std::move(echo_tx); }
    auto done = std::make_shared<std::atomic<int>>(0);
    auto producer = producer_rt.spawn(fan_out_rounds(std::move(outs), std::move(echo_rx), kRounds, done));
    ASSERT_TRUE(test::eventually([&] { return done->load() == kRounds; }))
        << c.producer_workers << " producer and " << c.echo_workers << " echo workers: stopped after "
        << done->load() << " rounds";
    EXPECT_TRUE(producer.wait().ok());
    for (auto& e : echoes) EXPECT_TRUE(e.wait().ok());
  }
}

// Stays in its step until the gate opens, as a host callback would; the bound
// only ends a failing run.
Task<void> hold_worker(std::shared_ptr<orvane::test::Latch> in_step, std::shared_future<void> gate) {
  in_step->count_down();
  (void)gate.wait_for(test::kPatience);
  co_return;
}

Task<void> yield_until(std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<std::atomic<bool>> yielding,
                       std::shared_ptr<std::atomic<bool>> done) {
  while (!flag->load()) {
    yielding->store(true);
    co_await yield_now();
  }
  done->store(true);
}

Task<void> raise_flag(std::shared_ptr<std::atomic<bool>> flag) {
  flag->store(true);
  co_return;
}

Task<void> raise_flag_on_receive(IntChannel::Receiver rx, std::shared_ptr<std::atomic<bool>> flag) {
  (void)co_await rx.recv();
  flag->store(true);
}

Task<void> send_value(IntChannel::Sender tx) { (void)co_await tx.send(1); }

Task<void> raise_flag_after(std::chrono::milliseconds delay, std::shared_ptr<std::atomic<bool>> flag) {
  co_await sleep(delay);
  flag->store(true);
}

TEST(RuntimeThreads, RunsFromOtherThreadsReachAWorkerBusyWithATaskThatKeepsYielding) {
  // The worker always has the yielding task at hand (the only worker, or the
  // one of two that another step does not hold); the run that lets it stop
  // comes from outside, or from a timer of its own runtime, and must still
  // get its turn.
  enum class From { SpawnOnAPlainThread, SendOnAPlainThread, SendOnAnotherRuntime, TimerOnTheSameRuntime };
  for (const std::size_t workers : {1u, 2u}) {
    for (const auto from : {From::SpawnOnAPlainThread, From::SendOnAPlainThread, From::SendOnAnotherRuntime,
                            From::TimerOnTheSameRuntime}) {
      Runtime rt({"rt-yield", workers});
      Runtime other({"rt-other", 1});
      std::promise<void> gate;
      std::optional<JoinHandle<void>> holder;
      if (workers == 2) {
        auto in_step = std::make_shared<orvane::test::Latch>(1);
        holder = rt.spawn(hold_worker(in_step, gate.get_future().share()));
        in_step->wait();
      }
      auto flag = std::make_shared<std::atomic<bool>>(false);
      auto yielding = std::make_shared<std::atomic<bool>>(false);
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto [tx, rx] = IntChannel::create(1);
      auto receiver = rt.spawn(raise_flag_on_receive(std::move(rx), flag));
      test::settle(rt);  // waiting in recv, before the yielding starts (one worker is free)
      auto yielder = rt.spawn(yield_until(flag, yielding, done));
      ASSERT_TRUE(test::eventually([&] { return yielding->load(); }));
      switch (from) {
        case From::SpawnOnAPlainThread:
          (void)rt.spawn(raise_flag(flag));
          break;
        case From::SendOnAPlainThread:
          ASSERT_TRUE(tx.try_send(1).ok());
          break;
        case From::SendOnAnotherRuntime:
          (void)other.spawn(send_value(tx));
          break;
        case From::TimerOnTheSameRuntime:
          (void)rt.spawn(raise_flag_after(std::chrono::milliseconds(1), flag));
          break;
      }
      EXPECT_TRUE(test::eventually([&] { return done->load(); }))
          << workers << " workers, case " << static_cast<int>(from);
      gate.set_value();
      if (holder) EXPECT_TRUE(holder->wait().ok());
    }
  }
}

Task<void> fulfil(std::shared_ptr<std::promise<void>> ran) {
  ran->set_value();
  co_return;
}

Task<void> fulfil_on_receive(IntChannel::Receiver rx, std::shared_ptr<std::promise<void>> ran) {
  (void)co_await rx.recv();
  ran->set_value();
}

// Waits in the step itself, as a host callback would; the bound only ends a failing run.
Task<void> start_elsewhere_and_wait(std::function<std::shared_future<void>()> start,
                                    std::shared_ptr<std::atomic<bool>> seen) {
  auto ran = start();
  seen->store(ran.wait_for(test::kPatience) == std::future_status::ready);
  co_return;
}

TEST(RuntimeThreads, AStepWaitingForWorkItStartedOnAnotherRuntimeSeesItRun) {
  // A task spawned from a step goes over at once; a wake a step gave goes
  // over once the step asks, before it waits.
  for (const std::size_t workers : {1u, 2u}) {
    for (const bool spawn : {true, false}) {
      Runtime here({"rt-here", workers});
      Runtime there({"rt-there", 1});
      auto seen = std::make_shared<std::atomic<bool>>(false);
      std::function<std::shared_future<void>()> start;
      if (spawn) {
        start = [&there] {
          auto ran = std::make_shared<std::promise<void>>();
          auto result = ran->get_future().share();
          (void)there.spawn(fulfil(std::move(ran)));
          return result;
        };
      } else {
        auto [tx, rx] = IntChannel::create(1);
        auto ran = std::make_shared<std::promise<void>>();
        auto result = ran->get_future().share();
        (void)there.spawn(fulfil_on_receive(std::move(rx), std::move(ran)));
        test::settle(there);  // waiting in recv
        start = [tx = tx, result] {
          EXPECT_TRUE(tx.try_send(1).ok());
          release_held_wakes();
          return result;
        };
      }
      auto step = here.spawn(start_elsewhere_and_wait(std::move(start), seen));
      EXPECT_TRUE(step.wait().ok());
      EXPECT_TRUE(seen->load()) << workers << " workers, " << (spawn ? "spawn" : "wake");
    }
  }
}

TEST(RuntimeThreads, ARunHandedInWhileEveryWorkerIsInAStepIsTakenWhenAStepEnds) {
  // A run handed in while every worker is held in a step must not be lost
  // with the wake that finds them all busy: it runs once a step ends.
  for (const std::size_t workers : {1u, 2u}) {
    for (const bool spawn : {true, false}) {
      Runtime rt({"rt-busy", workers});
      auto ran = std::make_shared<std::promise<void>>();
      auto result = ran->get_future();
      auto [tx, rx] = IntChannel::create(1);
      // Taken before the holders, as runs handed in are: it waits in recv by the time they hold every worker.
      if (!spawn) (void)rt.spawn(fulfil_on_receive(std::move(rx), ran));
      auto in_step = std::make_shared<orvane::test::Latch>(static_cast<std::ptrdiff_t>(workers));
      std::promise<void> gate;
      const auto opened = gate.get_future().share();
      std::vector<JoinHandle<void>> holders;
      for (std::size_t i = 0; i < workers; ++i) holders.push_back(rt.spawn(hold_worker(in_step, opened)));
      in_step->wait();
      if (spawn) {
        (void)rt.spawn(fulfil(ran));
      } else {
        ASSERT_TRUE(tx.try_send(1).ok());
      }
      gate.set_value();
      EXPECT_EQ(result.wait_for(test::kPatience), std::future_status::ready)
          << workers << " workers, " << (spawn ? "spawn" : "wake");
      for (auto& h : holders) EXPECT_TRUE(h.wait().ok());
    }
  }
}

/// Sleeps, then stays in the step its timer woke until the gate opens.
Task<void> sleep_then_hold(std::chrono::milliseconds delay, std::shared_future<void> gate) {
  co_await sleep(delay);
  (void)gate.wait_for(test::kPatience);
}

Task<void> sleep_then_fulfil(std::chrono::milliseconds delay, std::shared_ptr<std::promise<void>> ran) {
  co_await sleep(delay);
  ran->set_value();
}

TEST(RuntimeThreads, TimersStillFireWhenTheWorkerThatWaitedForThemStaysInAStep) {
  // One worker waits for the timers; the others sleep where only a wake
  // from the scheduler reaches them. The first timer's task holds the worker
  // that ran it, which is the one that waited: another must take its place,
  // although nothing but the second timer is left to wake anyone.
  for (const std::size_t workers : {2u, 3u}) {
    Runtime rt({"rt-timers", workers});
    std::promise<void> gate;
    auto ran = std::make_shared<std::promise<void>>();
    auto fired = ran->get_future();
    auto later = rt.spawn(sleep_then_fulfil(std::chrono::milliseconds(50), ran));
    auto holder = rt.spawn(sleep_then_hold(std::chrono::milliseconds(1), gate.get_future().share()));
    EXPECT_EQ(fired.wait_for(test::kPatience), std::future_status::ready) << workers << " workers";
    gate.set_value();
    EXPECT_TRUE(holder.wait().ok());
    EXPECT_TRUE(later.wait().ok());
  }
}

TEST(BlockOn, ReturnsTheValueOrRethrowsTheException) {
  Runtime rt({"rt-block-on", 2});
  EXPECT_EQ(rt.block_on(answer()), 42);
  EXPECT_THROW(rt.block_on(throw_out_of_range()), std::out_of_range);
  EXPECT_THROW(rt.block_on(throw_after_suspending()), std::out_of_range);
  rt.block_on(test::nothing());
}

/// Where a task waits with its waker handed out; `wake_first` wakes it while
/// the task is still running its step, before it has suspended.
struct Parking {
  std::mutex mu;
  std::vector<Waker> wakers;
  std::atomic<int> parked{0};

  Waker waker(int i) {
    std::lock_guard lock(mu);
    return wakers.at(static_cast<std::size_t>(i));
  }
};

struct Park {
  Parking* parking;
  bool wake_first;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    Waker w = current_waker(h);
    if (wake_first) w.wake();
    {
      std::lock_guard lock(parking->mu);
      parking->wakers.push_back(std::move(w));
    }
    parking->parked.fetch_add(1);
  }
  void await_resume() const noexcept {}
};

Task<int> parks_twice(Parking* parking, bool wake_first) {
  co_await Park{parking, wake_first};
  co_await Park{parking, false};
  co_return 7;
}

Task<void> wake_from_task(Waker w) {
  w.wake();
  co_return;
}

Task<void> park_then_fulfil(Parking* parking, std::shared_ptr<std::promise<void>> ran) {
  co_await Park{parking, false};
  ran->set_value();
}

/// Parks first when `parking` is given. Then wakes the two tasks parked on
/// `wakes` in one step, hands over and waits in the step for the second of
/// them, as a host callback would; `seen` tells whether it ran meanwhile.
Task<void> wake_two_and_wait(Parking* parking, Parking* wakes, std::shared_future<void> second,
                             std::shared_ptr<std::promise<bool>> seen, std::shared_ptr<std::promise<void>> finished) {
  if (parking != nullptr) co_await Park{parking, false};
  wakes->waker(0).wake();  // the worker's next task
  wakes->waker(1).wake();  // queued behind it on the same worker
  release_held_wakes();
  seen->set_value(second.wait_for(test::kPatience) == std::future_status::ready);
  if (finished) finished->set_value();
}

/// A task parked on `parking` that fulfils `ran` once woken; returns when it is parked.
JoinHandle<void> park_one(Runtime& rt, Parking& parking, std::shared_ptr<std::promise<void>> ran) {
  const int before = parking.parked.load();
  auto handle = rt.spawn(park_then_fulfil(&parking, std::move(ran)));
  EXPECT_TRUE(test::eventually([&] { return parking.parked.load() == before + 1; }));
  return handle;
}

TEST(RuntimeThreads, AStepAboutToWaitInHostCodeLetsAnotherWorkerTakeTheRunsQueuedBehindIt) {
  // The outer step comes in from outside. The inner one is a run the outer
  // handed over, so a second worker takes it from the shared queue, and what
  // it hands over in turn must reach a third while both wait.
  Runtime rt({"rt-host", 3});
  Parking outer_wakes, inner_wakes;
  auto b = std::make_shared<std::promise<void>>();
  const auto b_ran = b->get_future().share();
  std::vector<JoinHandle<void>> handles;
  handles.push_back(park_one(rt, inner_wakes, std::make_shared<std::promise<void>>()));
  handles.push_back(park_one(rt, inner_wakes, b));
  handles.push_back(park_one(rt, outer_wakes, std::make_shared<std::promise<void>>()));
  auto inner_seen = std::make_shared<std::promise<bool>>();
  auto inner_finished = std::make_shared<std::promise<void>>();
  const auto inner_done = inner_finished->get_future().share();
  handles.push_back(rt.spawn(wake_two_and_wait(&outer_wakes, &inner_wakes, b_ran, inner_seen, inner_finished)));
  ASSERT_TRUE(test::eventually([&] { return outer_wakes.parked.load() == 2; }));

  auto outer_seen = std::make_shared<std::promise<bool>>();
  auto outer = rt.spawn(wake_two_and_wait(nullptr, &outer_wakes, inner_done, outer_seen, nullptr));
  EXPECT_TRUE(outer.wait().ok());
  EXPECT_TRUE(outer_seen->get_future().get());
  EXPECT_TRUE(inner_seen->get_future().get());
  for (auto& h : handles) EXPECT_TRUE(h.wait().ok());
}

/// Host code that wakes the task parked on `wakes` and waits for it to run.
Task<void> host_wakes_and_waits(Parking* wakes, std::shared_future<void> ran,
                                std::shared_ptr<std::promise<bool>> seen) {
  HostCallScope host;
  wakes->waker(0).wake();
  seen->set_value(ran.wait_for(test::kPatience) == std::future_status::ready);
  co_return;
}

TEST(RuntimeThreads, HostCodeThatWakesATaskAndWaitsForItSeesItRun) {
  for (const bool elsewhere : {false, true}) {
    Runtime rt({"rt-host", 2});
    Runtime there({"rt-there", 1});
    Parking wakes;
    auto ran = std::make_shared<std::promise<void>>();
    const auto has_run = ran->get_future().share();
    auto parked = park_one(elsewhere ? there : rt, wakes, ran);
    auto seen = std::make_shared<std::promise<bool>>();
    auto host = rt.spawn(host_wakes_and_waits(&wakes, has_run, seen));
    EXPECT_TRUE(host.wait().ok());
    EXPECT_TRUE(seen->get_future().get()) << (elsewhere ? "a task of another runtime" : "a task of its own runtime");
    EXPECT_TRUE(parked.wait().ok());
  }
}

TEST(TaskWaker, WakesTheTaskOnceFromWhereverAndOutlivesTaskAndRuntime) {
  struct Case {
    const char* name;
    std::size_t workers;
    bool from_task;   // the first wake comes from a task of the runtime, else from a plain thread
    bool wake_first;  // the first suspension is woken while its step still runs
  };
  const Case cases[] = {
      {"one worker, plain thread", 1, false, false},
      {"one worker, task", 1, true, false},
      {"one worker, woken while running", 1, false, true},
      {"two workers, plain thread", 2, false, false},
      {"two workers, task", 2, true, false},
      {"two workers, woken while running", 2, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parking parking;
    std::optional<Waker> first, second;
    {
      Runtime rt({"task-waker", c.workers});
      auto handle = rt.spawn(parks_twice(&parking, c.wake_first));
      if (!c.wake_first) {
        ASSERT_TRUE(test::eventually([&] { return parking.parked.load() == 1; }));
        if (c.from_task) {
          (void)rt.spawn(wake_from_task(parking.waker(0)));
        } else {
          std::thread([w = parking.waker(0)] { w.wake(); }).join();
        }
      }
      ASSERT_TRUE(test::eventually([&] { return parking.parked.load() == 2; }));
      first = parking.waker(0);
      second = parking.waker(1);
      if (c.workers == 1) {
        // The first waker belongs to a step that has ended: its wake is
        // ignored. The only worker serves runs in order, so once a task
        // spawned after it has run, a wrongly queued run would have too.
        first->wake();
        test::settle(rt);
        EXPECT_FALSE(handle.is_finished());
        EXPECT_EQ(parking.parked.load(), 2);
      }
      second->wake();
      auto result = handle.wait();
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.value(), 7);
      // A waker of a finished task changes nothing.
      second->wake();
    }
    // Nor once its runtime is gone: a waker keeps what it refers to alive.
    first->wake();
    second->wake();
    parking.wakers.clear();
  }
}

}  // namespace
}  // namespace orvane
