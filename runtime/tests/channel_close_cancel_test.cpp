// BoundedChannel closing and cancellation: waiting senders get their values
// back, queued values are destroyed outside the lock, and a withdrawn send
// leaves the line without ever queueing its value.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane/runtime/bounded_channel.hpp"
#include "orvane/runtime/runtime.hpp"
#include "support.hpp"

namespace orvane {
namespace {

using test::DropLog;
using test::HostThread;
using test::Probe;
using ProbeChannel = BoundedChannel<Probe>;

/// Sends `p`; yields -1 when queued, else the id of the value handed back.
Task<int> send_probe(ProbeChannel::Sender tx, Probe p) {
  auto r = co_await tx.send(std::move(p));
  co_return r.ok() ? -1 : r.error().value.id();
}

/// The senders of one test, joined in order: 'a' = task, 'b' = plain thread.
class SenderLine {
 public:
  SenderLine(Runtime& single_thread_rt, ProbeChannel::Sender& tx, std::shared_ptr<DropLog> log)
      : rt_(single_thread_rt), tx_(tx), log_(std::move(log)) {}

  /// Adds senders with ids first, first + 1, ...; each waits before the next joins.
  void join(const std::string& kinds, int first) {
    for (char k : kinds) {
      const int id = first++;
      auto& s = slots_.emplace_back();
      s.id = id;
      if (k == 'a') {
        s.task = rt_.spawn(send_probe(tx_, Probe(id, log_)));
        test::settle(rt_);
      } else {
        auto* outcome = &s.thread_outcome;
        s.thread = std::make_unique<HostThread>([&tx = tx_, log = log_, outcome, id] {
          auto r = tx.blocking_send(Probe(id, log));
          *outcome = r.ok() ? -1 : r.error().value.id();
        });
        ASSERT_TRUE(s.thread->parked());
      }
    }
  }

  struct Slot {
    int id = 0;
    JoinHandle<int> task;
    std::unique_ptr<HostThread> thread;
    int thread_outcome = -2;
  };
  std::deque<Slot>& slots() { return slots_; }

  /// Outcome of every sender that was not aborted: -1 queued, else id handed back.
  std::vector<int> outcomes(const std::vector<int>& skip = {}) {
    std::vector<int> out;
    for (auto& s : slots_) {
      if (std::find(skip.begin(), skip.end(), s.id) != skip.end()) continue;
      if (s.thread) {
        s.thread->join();
        out.push_back(s.thread_outcome);
      } else {
        auto r = s.task.wait();
        out.push_back(r.ok() ? r.value() : -3);
      }
    }
    return out;
  }

 private:
  Runtime& rt_;
  ProbeChannel::Sender& tx_;
  std::shared_ptr<DropLog> log_;
  std::deque<Slot> slots_;
};

TEST(ChannelClose, ReleasingTheReceiverHandsEveryWaitingSenderItsValueBack) {
  struct Case {
    const char* name;
    bool drop;  // drop the receiver, or only close it
  };
  for (const auto& c : {Case{"receiver dropped", true}, Case{"receiver closed", false}}) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<DropLog>();
    Runtime rt({"chan-close", 1});
    auto [tx, receiver] = ProbeChannel::create(2);
    std::optional<ProbeChannel::Receiver> rx(std::move(receiver));
    ASSERT_TRUE(tx.try_send(Probe(1, log)).ok());
    ASSERT_TRUE(tx.try_send(Probe(2, log)).ok());
    SenderLine line(rt, tx, log);
    line.join("abab", 3);

    if (c.drop) {
      rx.reset();
      // Queued values are destroyed by the release itself, each once.
      EXPECT_EQ(log->count(1), 1u);
      EXPECT_EQ(log->count(2), 1u);
    } else {
      rx->close();
    }
    // Every waiter got its own value back, whatever its kind.
    EXPECT_EQ(line.outcomes(), (std::vector<int>{3, 4, 5, 6}));
    if (!c.drop) {
      // Closing keeps what was queued; nothing more got in.
      EXPECT_EQ(rx->try_recv()->id(), 1);
      EXPECT_EQ(rx->try_recv()->id(), 2);
      EXPECT_EQ(rx->try_recv(), std::nullopt);
      EXPECT_TRUE(rx->ended());
    }
    for (int id = 1; id <= 6; ++id) EXPECT_EQ(log->count(id), 1u) << id;
  }
}

/// Runs `fn` on another thread; false when it does not return (a deadlock).
bool returns(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread t([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  if (finished.wait_for(test::kPatience) != std::future_status::ready) {
    t.detach();  // stuck for good; the failure is reported below
    return false;
  }
  t.join();
  return true;
}

TEST(ChannelClose, ValuesWhoseDestructorsReenterTheChannelDoNotDeadlock) {
  using Hook = std::function<void()> (*)(ProbeChannel::Sender);
  struct Case {
    const char* name;
    Hook hook;
  };
  // Each hook holds a sender of the channel, so the last of these values to
  // go also drops the last sender.
  const Case cases[] = {
      {"try_send", [](ProbeChannel::Sender tx) -> std::function<void()> {
         return [tx] { EXPECT_FALSE(tx.try_send(Probe(0, nullptr)).ok()); };
       }},
      {"blocking_send", [](ProbeChannel::Sender tx) -> std::function<void()> {
         return [tx] { EXPECT_FALSE(tx.blocking_send(Probe(0, nullptr)).ok()); };
       }},
      {"state queries and dropping a sender", [](ProbeChannel::Sender tx) -> std::function<void()> {
         return [tx] {
           EXPECT_TRUE(tx.is_closed());
           (void)tx.free_slots();
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<DropLog>();
    auto [tx, receiver] = ProbeChannel::create(4);
    std::optional<ProbeChannel::Receiver> rx(std::move(receiver));
    for (int id = 1; id <= 3; ++id) ASSERT_TRUE(tx.try_send(Probe(id, log, c.hook(tx))).ok());
    tx = ProbeChannel::Sender();
    EXPECT_EQ(rx->sender_count(), 3u);
    ASSERT_TRUE(returns([&] { rx.reset(); })) << "releasing the receiver deadlocked";
    EXPECT_EQ(log->size(), 3u);
  }
}

TEST(ChannelCancel, DestroyingAPendingSendWithdrawsItFromTheLine) {
  for (std::size_t withdrawn = 0; withdrawn < 3; ++withdrawn) {
    SCOPED_TRACE(withdrawn);
    auto log = std::make_shared<DropLog>();
    auto [tx, rx] = ProbeChannel::create(1);
    ASSERT_TRUE(tx.try_send(Probe(0, log)).ok());
    // Driven by hand the way a suspended coroutine leaves them: in the line.
    std::array<std::optional<ProbeChannel::SendOp>, 3> ops;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      ops[i].emplace(tx.send(Probe(static_cast<int>(i) + 1, log)));
      ASSERT_FALSE(ops[i]->await_ready());
    }
    const int gone = static_cast<int>(withdrawn) + 1;
    ops[withdrawn].reset();
    EXPECT_EQ(log->count(gone), 1u);

    std::vector<int> got;
    while (auto v = rx.try_recv()) got.push_back(v->id());
    std::vector<int> expected{0};
    for (int id = 1; id <= 3; ++id) {
      if (id != gone) expected.push_back(id);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(log->count(gone), 1u);
  }
}

TEST(ChannelCancel, AbortingATaskWaitingInSendWithdrawsItAndTheNextMovesUp) {
  struct Case {
    const char* kinds;
    std::size_t aborted;  // index into kinds; always an 'a'
  };
  const Case cases[] = {{"aaa", 0}, {"aaa", 1}, {"aaa", 2}, {"aba", 0}, {"aba", 2}, {"bab", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kinds) + " aborting " + std::to_string(c.aborted));
    auto log = std::make_shared<DropLog>();
    Runtime rt({"chan-cancel", 1});
    auto [tx, rx] = ProbeChannel::create(1);
    ASSERT_TRUE(tx.try_send(Probe(0, log)).ok());
    SenderLine line(rt, tx, log);
    line.join(c.kinds, 1);

    auto& victim = line.slots()[c.aborted];
    victim.task.abort();
    auto outcome = victim.task.wait();
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().is_cancelled());
    EXPECT_EQ(log->count(victim.id), 1u);  // destroyed with the frame

    std::vector<int> got;
    while (auto v = rx.try_recv()) got.push_back(v->id());
    std::vector<int> expected{0};
    for (auto& s : line.slots()) {
      if (s.id != victim.id) expected.push_back(s.id);
    }
    EXPECT_EQ(got, expected);
    for (int o : line.outcomes({victim.id})) EXPECT_EQ(o, -1);
    EXPECT_EQ(log->count(victim.id), 1u);
  }
}

Task<std::optional<int>> recv_one(BoundedChannel<int>::Receiver* rx) { co_return co_await rx->recv(); }

TEST(ChannelCancel, AnAbortedReceiveLeavesTheChannelToTheNextReceive) {
  Runtime rt({"chan-recv-abort", 1});
  auto [tx, rx] = BoundedChannel<int>::create(1);
  auto first = rt.spawn(recv_one(&rx));
  test::settle(rt);
  first.abort();
  auto r = first.wait();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());

  auto second = rt.spawn(recv_one(&rx));
  test::settle(rt);
  ASSERT_TRUE(tx.try_send(5).ok());
  auto got = second.wait();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 5);
}

}  // namespace
}  // namespace orvane
