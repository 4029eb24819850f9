// BoundedChannel under contention: many producers of both kinds lose and
// duplicate nothing, and senders aborted while the receiver serves or drops
// the line leave every value accounted for exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <limits>
#include <vector>

#include "orvane/runtime/bounded_channel.hpp"
#include "orvane/runtime/detail/cpu_relax.hpp"
#include "orvane/runtime/detail/spin_lock.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/test/latch.hpp"
#include "support.hpp"

namespace orvane {
namespace {

using test::DropLog;
using test::Probe;
using IntChannel = BoundedChannel<int>;
using ProbeChannel = BoundedChannel<Probe>;

constexpr int kPerProducer = 2000;

int encode(int producer, int seq) { return producer * 1'000'000 + seq; }

Task<void> produce(IntChannel::Sender tx, int producer) {
  for (int i = 0; i < kPerProducer; ++i) {
    if (!(co_await tx.send(encode(producer, i))).ok()) co_return;
  }
}

Task<std::vector<int>> collect(IntChannel::Receiver rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

// The broadcast channel's lock: threads released together, each adding to
// two plain counters under it, lose no update and never see them apart.
TEST(ChannelConcurrency, TheChannelLockExcludesEveryOtherHolder) {
  constexpr int kThreads = 4;
  constexpr long kRounds = 200000;
  detail::SpinLock lock;
  long a = 0;
  long b = 0;
  bool apart = false;
  orvane::test::Latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (long i = 0; i < kRounds; ++i) {
        std::lock_guard held(lock);
        if (a != b) apart = true;
        ++a;
        ++b;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(a, kThreads * kRounds);
  EXPECT_EQ(b, kThreads * kRounds);
  EXPECT_FALSE(apart);
}

TEST(ChannelConcurrency, ConcurrentProducersLoseAndDuplicateNothing) {
  struct Case {
    const char* name;
    std::size_t workers;
    std::size_t capacity;
    int async_producers;
    int blocking_producers;
    bool blocking_consumer;
  };
  const Case cases[] = {
      {"tasks and threads into a task, capacity 1", 4, 1, 4, 4, false},
      {"tasks into a task, capacity 8", 4, 8, 4, 0, false},
      {"threads into a thread", 2, 2, 0, 4, true},
      {"tasks and threads into a thread", 3, 3, 4, 4, true},
      {"one worker", 1, 2, 4, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt({"chan-stress", c.workers});
    auto [tx, rx] = IntChannel::create(c.capacity);
    std::vector<JoinHandle<void>> tasks;
    for (int p = 0; p < c.async_producers; ++p) tasks.push_back(rt.spawn(produce(tx, p)));
    std::vector<std::thread> threads;
    for (int p = c.async_producers; p < c.async_producers + c.blocking_producers; ++p) {
      threads.emplace_back([sender = tx, p] {
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(sender.blocking_send(encode(p, i)).ok());
      });
    }
    tx = IntChannel::Sender();  // the producers hold the remaining senders

    std::vector<int> got;
    if (c.blocking_consumer) {
      auto& receiving = rx;
      std::thread consumer([&got, &receiving] {
        while (auto v = receiving.blocking_recv()) got.push_back(*v);
      });
      consumer.join();
    } else {
      auto r = rt.spawn(collect(std::move(rx))).wait();
      ASSERT_TRUE(r.ok());
      got = std::move(r).value();
    }
    for (auto& t : threads) t.join();
    for (auto& h : tasks) EXPECT_TRUE(h.wait().ok());

    // Each producer's values arrive complete and in its own order.
    std::map<int, int> next;
    for (int v : got) {
      const int producer = v / 1'000'000;
      ASSERT_EQ(v % 1'000'000, next[producer]) << "producer " << producer;
      ++next[producer];
    }
    EXPECT_EQ(got.size(), static_cast<std::size_t>((c.async_producers + c.blocking_producers) * kPerProducer));
    EXPECT_EQ(next.size(), static_cast<std::size_t>(c.async_producers + c.blocking_producers));
  }
}

Task<bool> send_probe(ProbeChannel::Sender tx, Probe p) { co_return (co_await tx.send(std::move(p))).ok(); }

TEST(ChannelConcurrency, SendersAbortedWhileTheLineIsServedAccountForEveryValueOnce) {
  enum class Receiver { Drains, IsDropped };
  constexpr int kRounds = 60;
  constexpr int kSenders = 8;
  for (auto mode : {Receiver::Drains, Receiver::IsDropped}) {
    SCOPED_TRACE(mode == Receiver::Drains ? "receiver drains" : "receiver dropped");
    auto log = std::make_shared<DropLog>();
    Runtime rt({"chan-abort", 4});
    int next_id = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto [tx, receiver] = ProbeChannel::create(1);
      std::optional<ProbeChannel::Receiver> rx(std::move(receiver));
      ASSERT_TRUE(tx.try_send(Probe(next_id++, log)).ok());
      std::vector<int> ids;
      std::vector<JoinHandle<bool>> senders;
      for (int s = 0; s < kSenders; ++s) {
        ids.push_back(next_id);
        senders.push_back(rt.spawn(send_probe(tx, Probe(next_id++, log))));
      }
      tx = ProbeChannel::Sender();

      std::vector<int> received;
      std::thread receiver_thread([&] {
        if (mode == Receiver::IsDropped) {
          rx.reset();
          return;
        }
        while (auto v = rx->blocking_recv()) received.push_back(v->id());
      });
      for (auto& h : senders) h.abort();
      std::vector<bool> queued;
      for (auto& h : senders) {
        auto r = h.wait();
        queued.push_back(r.ok() && r.value());
      }
      receiver_thread.join();

      const std::set<int> unique(received.begin(), received.end());
      ASSERT_EQ(unique.size(), received.size()) << "a value was received twice";
      for (std::size_t s = 0; s < ids.size(); ++s) {
        // A send that reported success was received; an aborted one may have
        // been granted just before the abort took effect.
        if (queued[s] && mode == Receiver::Drains) {
          EXPECT_EQ(unique.count(ids[s]), 1u) << ids[s];
        }
      }
      rx.reset();
    }
    // Every value, received or not, was destroyed exactly once.
    ASSERT_EQ(log->size(), static_cast<std::size_t>(next_id));
    for (int id = 0; id < next_id; ++id) ASSERT_EQ(log->count(id), 1u) << id;
  }
}

// Every way of sending at once: tasks that wait for a slot and tasks that
// retry a non-waiting send, threads of both kinds, into a receiver that
// alternates between taking values as they come (and so waits on an empty
// channel) and pausing while the senders fill it and line up; it closes the
// channel part way. Whatever a sender was told was queued arrives once, in
// that sender's order, and the receiver never sees more queued than the
// capacity.
enum class SendKind { TaskWaits, TaskTries, ThreadWaits, ThreadTries };

struct Tally {
  std::atomic<int> accepted{0};
};

Task<void> send_all(IntChannel::Sender tx, int producer, SendKind kind, int count, Tally& tally) {
  for (int i = 0; i < count; ++i) {
    if (kind == SendKind::TaskWaits) {
      if (!(co_await tx.send(encode(producer, i))).ok()) co_return;
    } else {
      // As a broadcaster forwards: a non-waiting send first, a waiting one when full.
      auto r = tx.try_send(encode(producer, i));
      if (!r.ok()) {
        if (r.error().is_closed()) co_return;
        if (!(co_await tx.send(std::move(r).error().value)).ok()) co_return;
      }
    }
    tally.accepted.fetch_add(1, std::memory_order_relaxed);
  }
}

void send_all_blocking(const IntChannel::Sender& tx, int producer, SendKind kind, int count, Tally& tally) {
  for (int i = 0; i < count; ++i) {
    if (kind == SendKind::ThreadWaits) {
      if (!tx.blocking_send(encode(producer, i)).ok()) return;
    } else {
      for (;;) {
        auto r = tx.try_send(encode(producer, i));
        if (r.ok()) break;
        if (r.error().is_closed()) return;
        std::this_thread::yield();
      }
    }
    tally.accepted.fetch_add(1, std::memory_order_relaxed);
  }
}

struct Receiving {
  int close_after;  // values received before the receiver closes; 0: never
  std::vector<int> got;
  std::size_t most_queued;

  // True when the receiver is to close now. Every 64 values a pause long
  // enough for the senders to fill the channel and line up; otherwise the
  // receiver keeps up and waits on an empty channel.
  bool take(int v, std::size_t queued) {
    most_queued = std::max(most_queued, queued);
    got.push_back(v);
    if (got.size() % 64 == 0) {
      for (int i = 0; i < 2000; ++i) detail::cpu_relax();
    }
    return close_after != 0 && static_cast<int>(got.size()) == close_after;
  }
};

Task<void> receive_all(IntChannel::Receiver rx, Receiving& receiving) {
  while (auto v = co_await rx.recv()) {
    if (receiving.take(*v, rx.len())) rx.close();
  }
}

TEST(ChannelConcurrency, MixedSendersIntoAReceiverThatWaitsPausesAndClosesKeepOrderAndBound) {
  struct Case {
    const char* name;
    std::size_t capacity;
    bool task_receiver;
    int close_after;  // values received before the receiver closes; 0: never
    std::size_t ring_limit = detail::kMaxRingSlots;
  };
  constexpr std::size_t kNeverFull = std::numeric_limits<std::size_t>::max();
  const Case cases[] = {
      {"capacity 1, thread receiver", 1, false, 0},
      {"capacity 5, thread receiver closing", 5, false, 9000},
      {"capacity 3, task receiver", 3, true, 0},
      {"capacity 4, task receiver closing", 4, true, 7000},
      {"capacity beyond the ring, thread receiver", detail::kMaxRingSlots + 44, false, 0},
      {"capacity beyond the ring, task receiver closing", detail::kMaxRingSlots + 44, true, 11000},
      {"capacity beyond a small ring, thread receiver", 100, false, 0, 8},
      {"never full, small ring, task receiver", kNeverFull, true, 0, 8},
      {"never full, small ring, thread receiver closing", kNeverFull, false, 11000, 8},
  };
  const SendKind kinds[] = {SendKind::TaskWaits,   SendKind::TaskTries,   SendKind::TaskWaits,
                            SendKind::ThreadWaits, SendKind::ThreadTries, SendKind::ThreadWaits};
  constexpr int kCount = 3000;
  constexpr int kProducers = static_cast<int>(std::size(kinds));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt({"chan-mixed", 3});
    auto [tx, rx] = IntChannel::create(c.capacity, c.ring_limit);
    std::vector<Tally> tallies(kProducers);
    Receiving receiving{c.close_after, {}, 0};
    orvane::test::Latch go(1);
    std::vector<JoinHandle<void>> tasks;
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      if (kinds[p] == SendKind::TaskWaits || kinds[p] == SendKind::TaskTries) {
        tasks.push_back(rt.spawn(send_all(tx, p, kinds[p], kCount, tallies[p])));
      } else {
        threads.emplace_back([&, p, sender = tx] {
          go.wait();
          send_all_blocking(sender, p, kinds[p], kCount, tallies[p]);
        });
      }
    }
    tx = IntChannel::Sender();  // the producers hold the remaining senders
    go.count_down();

    if (c.task_receiver) {
      ASSERT_TRUE(rt.spawn(receive_all(std::move(rx), receiving)).wait().ok());
    } else {
      auto& receiver = rx;
      std::thread consumer([&] {
        while (auto v = receiver.blocking_recv()) {
          if (receiving.take(*v, receiver.len())) receiver.close();
        }
      });
      consumer.join();
    }
    const auto& got = receiving.got;
    const auto most_queued = receiving.most_queued;
    for (auto& t : threads) t.join();
    for (auto& h : tasks) EXPECT_TRUE(h.wait().ok());

    EXPECT_LE(most_queued, c.capacity);
    std::vector<int> next(kProducers, 0);
    for (int v : got) {
      const int producer = v / 1'000'000;
      ASSERT_EQ(v % 1'000'000, next[producer]) << "producer " << producer << ": lost, repeated or out of order";
      ++next[producer];
    }
    for (int p = 0; p < kProducers; ++p) {
      EXPECT_EQ(next[p], tallies[p].accepted.load()) << "producer " << p << ": a value it was told was queued";
      if (c.close_after == 0) {
        EXPECT_EQ(next[p], kCount) << "producer " << p;
      }
    }
    if (c.close_after != 0) {
      EXPECT_GE(got.size(), static_cast<std::size_t>(c.close_after));
    }
  }
}

}  // namespace
}  // namespace orvane
