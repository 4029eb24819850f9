// Requests, notifications and ticks racing an actor's stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "orvane/runtime/time.hpp"
#include "orvane/test/latch.hpp"
#include "test_actors.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// Races an actor's stop against the work other holders of its address still send it. The first
// test sends requests from plain threads through the blocking calls and from runtime tasks through
// the awaited ones, sorts each outcome into a shared tally, and compares that with the journal the
// actor writes. The second stops some observers while a task publishes through their subject, then
// checks what each one recorded. In both, a progress counter decides when to send the stop, so
// that it lands amid traffic, and results are read only after the senders and the actors have been
// waited for.
class StopRaceTest : public ActorTest {};

// Shared by threads and tasks, hence atomic. Each request adds to exactly one counter, so the
// three sum to the number of requests made.
struct Tally {
  std::atomic<int> replied{0};
  std::atomic<int> refused{0};
  std::atomic<int> unanswered{0};
};

Task<void> ask_from_task(Address<Counter> address, int n, std::shared_ptr<Tally> tally) {
  for (int i = 0; i < n; ++i) {
    auto posted = co_await address.send(Add{1});
    if (!posted.ok()) {
      ++tally->refused;
      // A refused send is counted and not retried, which keeps the loop at n outcomes even after
      // the actor is gone.
      continue;
    }
    auto reply = co_await posted.value();
    if (reply.ok()) ++tally->replied;
    else ++tally->unanswered;
  }
}

// Every request sent while the actor stops ends: answered, refused with its
// message back, or told that its reply channel closed; none hangs, and every
// handled request was answered.
TEST_F(StopRaceTest, EveryRequestEndsWhenTheActorStopsAmongThem) {
  constexpr int kThreads = 4;
  constexpr int kTasks = 4;
  constexpr int kEach = 300;
  for (int round = 0; round < 10; ++round) {
    auto journal = std::make_shared<Journal>();
    auto tally = std::make_shared<Tally>();
    auto guard = rt_->enter();
    auto spawned = Counter::create("counter", std::nullopt, [&](auto&) { return Counter(journal); }).value();
    auto address = spawned.address;
    // The extra place is for the test thread, which releases the blocking senders together. The
    // tasks do not wait here and may start earlier.
    orvane::test::Latch start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, address] {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
          auto posted = address.blocking_send(Add{1});
          if (!posted.ok()) {
            ++tally->refused;
            continue;
          }
          auto reply = posted.value().blocking_recv();
          if (reply.ok()) ++tally->replied;
          else ++tally->unanswered;
        }
      });
    }
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < kTasks; ++t) tasks.push_back(rt_->spawn(ask_from_task(address, kEach, tally)));
    start.arrive_and_wait();
    // Each round stops the actor later: round 0 waits for nothing, round 9 for 450 of the 2400
    // requests to be journaled.
    ASSERT_TRUE(eventually([&] { return journal->size() >= static_cast<std::size_t>(round * 50); }));
    ASSERT_TRUE(address.blocking_do_send(Signal::Terminate).ok());
    for (auto& t : threads) t.join();
    for (auto& t : tasks) EXPECT_TRUE(t.wait().ok());
    EXPECT_TRUE(spawned.handle.wait().ok());
    EXPECT_EQ(tally->replied + tally->refused + tally->unanswered, (kThreads + kTasks) * kEach);
    // A larger journal would mean a request was handled but its sender got no reply.
    EXPECT_EQ(static_cast<std::size_t>(tally->replied.load()), journal->size());
  }
}

/// Records every int it is sent, in order.
class Listener : public Actor<Listener> {
 public:
  using Error = TestError;
  explicit Listener(std::shared_ptr<std::vector<int>> seen) : seen_(std::move(seen)) {}
  Task<void> handle(int v, Context<Listener>&) {
    seen_->push_back(v);
    co_return;
  }

 private:
  // A plain vector without a lock: the test reads it only after waiting for the listener's handle.
  std::shared_ptr<std::vector<int>> seen_;
};

Task<void> publish_all(Address<Subject> subject, int n, std::shared_ptr<std::atomic<int>> published) {
  for (int i = 0; i < n; ++i) {
    auto posted = co_await subject.send(Publish{i});
    if (!posted.ok()) co_return;
    (void)co_await posted.value();
    // Stored after the reply wait ends, so the value counts publications the subject has finished
    // with, not merely queued ones.
    published->store(i + 1);
  }
}

// Observers stopped while the subject publishes: every live observer gets
// every record once and in order, a stopped one a prefix, and the stopped
// ones leave the set.
TEST_F(StopRaceTest, ObserversStoppedDuringPublishingLoseAndRepeatNothing) {
  constexpr int kObservers = 6;
  constexpr int kStopped = 3;
  constexpr int kRecords = 400;
  for (int round = 0; round < 5; ++round) {
    auto guard = rt_->enter();
    auto subject = Subject::run(Subject(), "subject").value();
    std::vector<std::shared_ptr<std::vector<int>>> seen;
    std::vector<Spawned<Listener>> listeners;
    for (int i = 0; i < kObservers; ++i) {
      seen.push_back(std::make_shared<std::vector<int>>());
      listeners.push_back(Listener::run(Listener(seen.back()), "listener").value());
      ASSERT_TRUE(subject.address.blocking_send(Observer<int>::Register(listeners.back().address.boxed<int>()))
                      .value()
                      .blocking_recv()
                      .ok());
    }
    auto published = std::make_shared<std::atomic<int>>(0);
    auto publisher = rt_->spawn(publish_all(subject.address, kRecords, published));
    for (int i = 0; i < kStopped; ++i) {
      // Spreads the stops over the run: in round 0 at 80, 160 and 240 records, and in round 4 at
      // 84, 164 and 244, all below the 400 the publisher reaches.
      const int at = (i + 1) * kRecords / (kStopped + 2) + round;
      ASSERT_TRUE(eventually([&] { return published->load() >= at; }));
      ASSERT_TRUE(listeners[i].address.blocking_do_send(Signal::Terminate).ok());
      EXPECT_TRUE(listeners[i].handle.wait().ok());
    }
    EXPECT_TRUE(publisher.wait().ok());
    // A stopped observer leaves the set at the first publication that finds
    // it closed; the publisher may have finished before the last stop.
    ASSERT_TRUE(subject.address.blocking_send(Publish{kRecords}).value().blocking_recv().ok());
    EXPECT_EQ(subject.address.blocking_send(CountObservers{}).value().blocking_recv().value(),
              static_cast<std::size_t>(kObservers - kStopped));
    for (int i = 0; i < kObservers; ++i) {
      ASSERT_TRUE(listeners[i].address.blocking_do_send(Signal::Terminate).ok() || i < kStopped);
      // Handles of the stopped listeners were already waited on above, so the short circuit skips
      // them here.
      EXPECT_TRUE(i < kStopped || listeners[i].handle.wait().ok());
      const auto& got = *seen[i];
      if (i >= kStopped) {
        // Records 0 to 399 come from the publisher and 400 from the extra publication, 401 in all.
        EXPECT_EQ(got.size(), static_cast<std::size_t>(kRecords + 1)) << "observer " << i;
      }
      // Position k must hold k, so a gap, repeat or swap fails at once. For a stopped listener of
      // any length this proves a prefix.
      for (std::size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], static_cast<int>(k)) << "observer " << i;
    }
    (void)subject.address.blocking_do_send(Signal::Terminate);
    EXPECT_TRUE(subject.handle.wait().ok());
  }
}

}  // namespace
}  // namespace orvane::test
