// BoundedChannel under contention: many producers of both kinds lose and
// duplicate nothing, and senders aborted while the receiver serves or drops
// the line leave every value accounted for exactly once.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "orvane/runtime/bounded_channel.hpp"
#include "orvane/runtime/detail/spin_lock.hpp"
#include "orvane/runtime/runtime.hpp"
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
  std::latch start(kThreads);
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

}  // namespace
}  // namespace orvane
