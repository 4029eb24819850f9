// BoundedChannel ordering with tasks and plain threads: waiting senders
// (co_await send and blocking_send) are served in arrival order and ahead of
// non-waiting sends; ready() waits without taking.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/runtime/bounded_channel.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/runtime/select.hpp"
#include "support.hpp"

namespace orvane {
namespace {

using test::HostThread;
using IntChannel = BoundedChannel<int>;

Task<bool> send_one(IntChannel::Sender tx, int v) { co_return (co_await tx.send(v)).ok(); }

TEST(ChannelOrder, WaitingSendersAreServedFirstComeFirstServedAheadOfTrySend) {
  // 'a': a task in co_await send; 'b': a plain thread in blocking_send.
  struct Case {
    std::size_t capacity;
    const char* kinds;
  };
  const Case cases[] = {{1, "aabb"}, {1, "bbaa"}, {1, "abab"}, {2, "baab"}, {3, "abba"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kinds) + " capacity " + std::to_string(c.capacity));
    Runtime rt({"chan-fifo", 1});
    auto [tx, rx] = IntChannel::create(c.capacity);
    std::vector<int> expected;
    for (std::size_t i = 0; i < c.capacity; ++i) {
      ASSERT_TRUE(tx.try_send(static_cast<int>(i)).ok());
      expected.push_back(static_cast<int>(i));
    }

    const std::string kinds = c.kinds;
    std::vector<JoinHandle<bool>> tasks;
    std::vector<std::unique_ptr<HostThread>> threads;
    std::vector<int> thread_ok(kinds.size(), -1);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const int v = 100 + static_cast<int>(i);
      if (kinds[i] == 'a') {
        tasks.push_back(rt.spawn(send_one(tx, v)));
        test::settle(rt);
      } else {
        threads.push_back(std::make_unique<HostThread>(
            [&sender = tx, &thread_ok, i, v] { thread_ok[i] = sender.blocking_send(v).ok() ? 1 : 0; }));
        ASSERT_TRUE(threads.back()->parked());
      }
      expected.push_back(v);
    }

    // Each pop hands the freed slot to the oldest waiter at once, so a
    // non-waiting send finds the channel full until the line is empty.
    const std::size_t waiters = kinds.size();
    std::vector<int> got;
    for (std::size_t pops = 1; auto v = rx.try_recv(); ++pops) {
      got.push_back(*v);
      if (pops > waiters + 1) continue;
      const int extra = 900 + static_cast<int>(pops);
      auto r = tx.try_send(extra);
      if (pops <= waiters) {
        ASSERT_FALSE(r.ok()) << "a non-waiting send overtook a waiting sender at pop " << pops;
        EXPECT_TRUE(r.error().is_full());
        EXPECT_EQ(r.error().value, extra);
      } else {
        ASSERT_TRUE(r.ok());
        expected.push_back(extra);
      }
    }
    EXPECT_EQ(got, expected);

    for (auto& t : threads) t->join();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (kinds[i] == 'b') {
        EXPECT_EQ(thread_ok[i], 1) << "sender " << i;
      }
    }
    for (auto& h : tasks) {
      auto r = h.wait();
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(r.value());
    }
  }
}

Task<bool> send_with_wake_room(IntChannel::Sender tx, int v, std::size_t room, std::atomic<bool>& resumed) {
  detail::set_send_wake_room(room);
  const bool ok = (co_await tx.send(v)).ok();
  detail::set_send_wake_room(0);
  resumed = true;
  co_return ok;
}

// A task that waits to send on a full channel, asking to be woken only once
// there is room for more: its value goes in at the first take as for any
// waiting sender, but the task is woken only after `room` more takes (at most
// half the channel); a channel that ends wakes it at once.
TEST(ChannelOrder, ASenderWithWakeRoomIsWokenOnceThatMuchIsFree) {
  struct Case {
    std::size_t room;
    std::size_t takes_to_wake;  // counting the take that lets its value in
  };
  const Case cases[] = {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {10, 5}};
  constexpr std::size_t kCapacity = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE("room " + std::to_string(c.room));
    Runtime rt({"chan-room", 1});
    auto [tx, rx] = IntChannel::create(kCapacity);
    for (int i = 0; i < static_cast<int>(kCapacity); ++i) ASSERT_TRUE(tx.try_send(i).ok());
    std::atomic<bool> resumed{false};
    auto sender = rt.spawn(send_with_wake_room(tx, 100, c.room, resumed));
    test::settle(rt);
    ASSERT_FALSE(resumed.load());

    std::vector<int> got;
    std::size_t takes = 0;
    while (!resumed.load()) {
      auto v = rx.try_recv();
      ASSERT_TRUE(v.has_value()) << "the channel ran dry before the sender was woken";
      got.push_back(*v);
      ++takes;
      test::settle(rt);
      // In from the first take on, whether the sender is awake or not.
      EXPECT_EQ(rx.len(), kCapacity + 1 - takes);
    }
    EXPECT_EQ(takes, c.takes_to_wake);
    while (auto v = rx.try_recv()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 100}));
    auto sent = sender.wait();
    ASSERT_TRUE(sent.ok());
    EXPECT_TRUE(sent.value());
  }

  // The receiver goes while the wake waits: the sender, whose value was in, is woken.
  Runtime rt({"chan-room", 1});
  auto [tx, rx] = IntChannel::create(kCapacity);
  for (int i = 0; i < static_cast<int>(kCapacity); ++i) ASSERT_TRUE(tx.try_send(i).ok());
  std::atomic<bool> resumed{false};
  auto sender = rt.spawn(send_with_wake_room(tx, 100, 3, resumed));
  test::settle(rt);
  ASSERT_TRUE(rx.try_recv().has_value());
  test::settle(rt);
  ASSERT_FALSE(resumed.load());
  { auto gone = std::move(rx); }
  auto sent = sender.wait();
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(sent.value());
}

Task<std::size_t> len_when_ready(IntChannel::Receiver* rx) {
  co_await rx->ready();
  co_return rx->len();
}

TEST(ChannelReady, CompletesWithoutTakingThenTryRecvTakes) {
  struct Case {
    const char* name;
    std::function<void(IntChannel::Sender&, IntChannel::Receiver&)> trigger;
    std::size_t len_at_ready;
    std::optional<int> received;
  };
  const Case cases[] = {
      {"a value arrives", [](IntChannel::Sender& tx, IntChannel::Receiver&) { ASSERT_TRUE(tx.try_send(7).ok()); }, 1,
       7},
      {"the last sender goes", [](IntChannel::Sender& tx, IntChannel::Receiver&) { tx = IntChannel::Sender(); }, 0,
       std::nullopt},
      {"the receiver closes", [](IntChannel::Sender&, IntChannel::Receiver& rx) { rx.close(); }, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt({"chan-ready", 1});
    auto [tx, rx] = IntChannel::create(2);
    auto h = rt.spawn(len_when_ready(&rx));
    test::settle(rt);
    EXPECT_FALSE(h.is_finished());
    c.trigger(tx, rx);
    auto len = h.wait();
    ASSERT_TRUE(len.ok());
    EXPECT_EQ(len.value(), c.len_at_ready);
    EXPECT_EQ(rx.try_recv(), c.received);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  }
}

Task<std::vector<int>> collect(IntChannel::Receiver rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

TEST(ChannelRecv, TaskWaitsForValuesFromAPlainThreadUntilTheLastSenderGoes) {
  Runtime rt({"chan-recv", 2});
  auto [tx, rx] = IntChannel::create(1);
  auto consumer = rt.spawn(collect(std::move(rx)));
  {
    HostThread producer([sender = std::move(tx)] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(sender.blocking_send(i).ok());
    });
  }
  auto got = consumer.wait();
  ASSERT_TRUE(got.ok());
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(got.value(), expected);
}

// A plain thread that receives until the channel ends.
struct ReceivingThread {
  explicit ReceivingThread(IntChannel::Receiver& rx)
      : thread([this, &rx] {
          while (auto v = rx.blocking_recv()) {
            got.push_back(*v);
            received.fetch_add(1);
          }
        }) {}
  std::atomic<int> received{0};
  std::vector<int> got;  // read once joined
  HostThread thread;
};

TEST(ChannelRecv, APlainThreadInReceiveGetsEveryValueWhetherItSpinsOrSleeps) {
  // Bursts of one to four values, each sent while the receiver sleeps: a
  // burst that finds it with more than one value queued makes it spin at its
  // next receive, and the next burst finds it asleep again.
  auto [tx, rx] = IntChannel::create(8);
  ReceivingThread receiver(rx);
  int sent = 0;
  for (int burst = 0; burst < 40; ++burst) {
    ASSERT_TRUE(receiver.thread.parked());
    for (int i = 0; i <= burst % 4; ++i) ASSERT_TRUE(tx.try_send(sent++).ok());
    ASSERT_TRUE(test::eventually([&] { return receiver.received.load() == sent; })) << "burst " << burst;
  }
  { auto gone = std::move(tx); }
  receiver.thread.join();
  std::vector<int> expected(static_cast<std::size_t>(sent));
  for (int i = 0; i < sent; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(receiver.got, expected);
}

Task<void> send_burst(IntChannel::Sender tx, int n) {
  for (int i = 0; i < n; ++i) EXPECT_TRUE(tx.try_send(i).ok());
  co_return;
}

// Yields until `received` reaches `n`; false if it never does.
Task<bool> yield_until(const std::atomic<int>& received, int n) {
  const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
  while (received.load() < n) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await yield_now();
  }
  co_return true;
}

TEST(ChannelRecv, APlainThreadParkedInReceiveIsWokenToABurstATaskSentInOneStep) {
  // With a second task yielding on the runtime meanwhile: the burst's task
  // must still run, and the thread must get the whole burst.
  for (const std::size_t workers : {1u, 2u}) {
    for (const bool busy : {false, true}) {
      SCOPED_TRACE(std::to_string(workers) + " workers" + (busy ? ", busy" : ""));
      auto [tx, rx] = IntChannel::create(8);
      ReceivingThread receiver(rx);
      ASSERT_TRUE(receiver.thread.parked());
      Runtime rt({"rt-burst", workers});
      std::optional<JoinHandle<bool>> yielder;
      if (busy) yielder = rt.spawn(yield_until(receiver.received, 3));
      auto sender = rt.spawn(send_burst(tx, 3));
      EXPECT_TRUE(test::eventually([&] { return receiver.received.load() == 3; }));
      if (yielder) {
        auto quiet = yielder->wait();
        ASSERT_TRUE(quiet.ok());
        EXPECT_TRUE(quiet.value());
      }
      EXPECT_TRUE(sender.wait().ok());
      { auto gone = std::move(tx); }
      receiver.thread.join();
      EXPECT_EQ(receiver.got, (std::vector<int>{0, 1, 2}));
    }
  }
}

TEST(ChannelRecv, APlainThreadBlockedInReceiveSeesTheEndWhenTheChannelCloses) {
  auto [tx, rx] = IntChannel::create(1);
  std::optional<int> got = -1;
  auto& receiving = rx;
  HostThread receiver([&got, &receiving] { got = receiving.blocking_recv(); });
  ASSERT_TRUE(receiver.parked());
  rx.close();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(rx.sender_count(), 1u);  // ended by the close, not by the senders
  EXPECT_TRUE(tx.is_closed());
}

}  // namespace
}  // namespace orvane
