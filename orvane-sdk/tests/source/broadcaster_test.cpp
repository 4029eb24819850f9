// The broadcaster's two ways to a subscriber: handed straight to a lone
// subscriber whose forwarding task waits on the empty queue, or queued for the
// forwarding tasks. Whichever way an item goes, every subscriber gets what was
// broadcast while it was subscribed, in order and once.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "orvane/runtime/runtime.hpp"
#include "orvane/runtime/select.hpp"
#include "orvane/source/broadcaster.hpp"

namespace orvane {
namespace {

using IntBroadcaster = BasicBroadcaster<int>;
// The cases below count on a queue of 8, whatever the sources use.
constexpr std::size_t kQueue = 8;

struct Step {
  enum Kind {
    Subscribe,     // subscriber `sub` subscribes
    Unsubscribe,   // and unsubscribes
    Settle,        // every task scheduled runs (one worker: nothing runs otherwise)
    Broadcast,     // try_broadcast(value); `direct`: it is in the mailbox at once
    Await,         // the same with co_await broadcast(value)
    Take,          // the test reads `value` items from the mailbox of `sub`
    CloseMailbox,  // the mailbox of `sub` refuses everything from now on
  };
  Kind kind;
  int sub = 0;
  int value = 0;
  bool direct = false;
};

Step subscribe(int sub) { return {Step::Subscribe, sub}; }
Step unsubscribe(int sub) { return {Step::Unsubscribe, sub}; }
Step settle() { return {Step::Settle}; }
Step direct(int value) { return {Step::Broadcast, 0, value, true}; }
Step queued(int value) { return {Step::Broadcast, 0, value, false}; }
Step awaited(int value, bool is_direct) { return {Step::Await, 0, value, is_direct}; }
Step take(int sub, int count) { return {Step::Take, sub, count}; }
Step close_mailbox(int sub) { return {Step::CloseMailbox, sub}; }

// Items 1..n straight into a mailbox of 8.
std::vector<Step> fill(int n) {
  std::vector<Step> steps;
  for (int i = 1; i <= n; ++i) steps.push_back(direct(i));
  return steps;
}
std::vector<int> upto(int n) {
  std::vector<int> v;
  for (int i = 1; i <= n; ++i) v.push_back(i);
  return v;
}
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  std::string name;
  std::vector<Step> steps;
  BroadcastDrain drain;
  std::vector<int> first;  // what each subscriber gets, in order
  std::vector<int> second;
};

struct Outcome {
  std::array<std::vector<int>, 2> got;
  std::vector<std::string> mismatches;  // broadcasts that took the other way than expected
};

Task<Outcome> play(const Case& c) {
  Outcome out;
  IntBroadcaster broadcaster{kQueue};
  auto [r0, rx0] = Recipient<int>::create();
  auto [r1, rx1] = Recipient<int>::create();
  std::array<Recipient<int>*, 2> recipients{&r0, &r1};
  std::array<BoundedChannel<int>::Receiver*, 2> mailboxes{&rx0, &rx1};
  const auto queued_now = [&mailboxes] { return mailboxes[0]->len() + mailboxes[1]->len(); };
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const auto& step = c.steps[i];
    switch (step.kind) {
      case Step::Subscribe:
        broadcaster.subscribe(*recipients[static_cast<std::size_t>(step.sub)]);
        break;
      case Step::Unsubscribe:
        broadcaster.unsubscribe(*recipients[static_cast<std::size_t>(step.sub)]);
        break;
      case Step::Settle:
        co_await yield_now();
        break;
      case Step::Broadcast:
      case Step::Await: {
        const auto before = queued_now();
        int item = step.value;
        if (step.kind == Step::Broadcast) {
          if (!broadcaster.try_broadcast(item)) out.mismatches.push_back("step " + std::to_string(i) + ": full");
        } else {
          co_await broadcaster.broadcast(item);
        }
        if ((queued_now() > before) != step.direct) {
          out.mismatches.push_back("step " + std::to_string(i) + ": item " + std::to_string(step.value) +
                                   (step.direct ? " was queued" : " was handed over directly"));
        }
        break;
      }
      case Step::Take:
        for (int n = 0; n < step.value; ++n) {
          auto v = mailboxes[static_cast<std::size_t>(step.sub)]->try_recv();
          if (!v) break;
          out.got[static_cast<std::size_t>(step.sub)].push_back(*v);
        }
        break;
      case Step::CloseMailbox:
        mailboxes[static_cast<std::size_t>(step.sub)]->close();
        break;
    }
  }
  co_await broadcaster.close(c.drain);
  for (std::size_t s = 0; s < 2; ++s) {
    while (auto v = mailboxes[s]->try_recv()) out.got[s].push_back(*v);
  }
  co_return out;
}

TEST(BroadcasterPaths, EverySubscriberGetsItsItemsInOrderAndOnceWhicheverWayTheyGo) {
  const std::vector<Case> cases = {
      {"a new forwarding task is not waiting yet, then items go straight to the mailbox",
       {subscribe(0), queued(1), settle(), direct(2), direct(3), awaited(4, true)},
       BroadcastDrain::Deliver,
       upto(4), {}},
      // Refused for a full mailbox, the item is queued, and so is everything
      // after it while it is queued or held by the forwarding task.
      {"a full mailbox queues the item, and later items behind it",
       std::vector<Step>{subscribe(0), settle()} + fill(8) +
           std::vector<Step>{queued(9), queued(10), take(0, 1), queued(11), awaited(12, false), settle(), take(0, 8),
                             settle(), direct(13)},
       BroadcastDrain::Deliver,
       upto(13), {}},
      {"while the forwarding task holds a refused item the next one is queued though the queue is empty",
       std::vector<Step>{subscribe(0), settle()} + fill(8) +
           std::vector<Step>{queued(9), settle(), take(0, 1), queued(10), settle(), take(0, 8), settle(), direct(11)},
       BroadcastDrain::Deliver,
       upto(11), {}},
      // The forwarding task ends on the refusal as it always did; later items
      // find nobody subscribed.
      {"a closed mailbox",
       {subscribe(0), settle(), direct(1), take(0, 1), close_mailbox(0), queued(2), settle(), queued(3)},
       BroadcastDrain::Deliver,
       {1}, {}},
      {"a second subscriber ends direct sends until the first unsubscribed and its task ended",
       {subscribe(0), settle(), direct(1), subscribe(1), queued(2), settle(), queued(3), settle(), unsubscribe(0),
        queued(4), settle(), direct(5)},
       BroadcastDrain::Deliver,
       {1, 2, 3}, {2, 3, 4, 5}},
      // The first task is aborted while it waits on the empty queue, and no
      // longer counts as waiting there.
      {"a subscriber after an unsubscribe",
       {subscribe(0), settle(), direct(1), unsubscribe(0), settle(), queued(2), subscribe(1), settle(), direct(3)},
       BroadcastDrain::Deliver,
       {1}, {3}},
      {"the one left after an unsubscribe",
       {subscribe(0), subscribe(1), settle(), queued(1), settle(), unsubscribe(0), settle(), direct(2)},
       BroadcastDrain::Deliver,
       {1}, {1, 2}},
      {"Deliver right after a direct send", {subscribe(0), settle(), direct(1)}, BroadcastDrain::Deliver, {1}, {}},
      {"DropUnread right after a direct send", {subscribe(0), settle(), direct(1), direct(2)},
       BroadcastDrain::DropUnread, {1, 2}, {}},
      // The queued item does not fit in the mailbox: DropUnread drops it.
      {"DropUnread after a send refused for a full mailbox",
       std::vector<Step>{subscribe(0), settle()} + fill(8) + std::vector<Step>{queued(9)},
       BroadcastDrain::DropUnread,
       upto(8), {}},
      {"Deliver after a send refused for a full mailbox",
       std::vector<Step>{subscribe(0), settle()} + fill(8) + std::vector<Step>{queued(9), take(0, 1)},
       BroadcastDrain::Deliver,
       upto(9), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One worker: the forwarding tasks run only when the test settles.
    Runtime rt(Runtime::Options{"bcast", 1});
    auto out = rt.block_on(play(c));
    EXPECT_EQ(out.got[0], c.first);
    EXPECT_EQ(out.got[1], c.second);
    EXPECT_EQ(out.mismatches, std::vector<std::string>{});
  }
}

// A broadcast that waits for room in a full queue, woken once the forwarding
// task has handed on everything and waits again, goes straight to the
// mailbox. One worker runs the tasks in the order they were woken: the reader
// drains the mailbox, the forwarding task hands on the eight queued items and
// wakes the broadcast, the reader drains those, and then the broadcast goes on.
TEST(BroadcasterPaths, AWaitForRoomEndsInADirectSendWhenTheForwardingTaskHasHandedEverythingOn) {
  constexpr int kItems = 17;  // a mailbox and a queue of 8 full, and one more
  Runtime rt(Runtime::Options{"bcast", 1});
  auto [r, rx] = Recipient<int>::create();
  auto reader = rt.spawn([](BoundedChannel<int>::Receiver mailbox) -> Task<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await mailbox.recv()) got.push_back(*v);
    co_return got;
  }(std::move(rx)));
  const auto free_after_last = rt.block_on([](Recipient<int> recipient) -> Task<std::size_t> {
    IntBroadcaster broadcaster{kQueue};
    broadcaster.subscribe(recipient);
    co_await yield_now();  // the reader and the forwarding task wait
    for (int i = 1; i < kItems; ++i) {
      int item = i;
      if (!broadcaster.try_broadcast(item)) ADD_FAILURE() << "item " << i << " found the queue full";
    }
    co_await broadcaster.broadcast(kItems);
    const std::size_t free = recipient.capacity();
    co_await broadcaster.close();
    co_return free;
  }(r));
  // Queued instead, the last item would still be in the broadcaster's queue.
  EXPECT_EQ(free_after_last, Recipient<int>::kChannelCapacity - 1);
  { auto last_sender = std::move(r); }  // the reader ends once no sender is left
  EXPECT_EQ(reader.wait().value(), upto(kItems));
}

// Two workers: the subscribers' readers and forwarding tasks run beside the
// broadcasting task, so items go both ways as the mailboxes fill and drain,
// while a second subscriber comes and the first one goes.
TEST(BroadcasterPaths, OrderAndExactlyOnceWithTasksOnOtherWorkers) {
  constexpr int kItems = 20000;
  constexpr int kSecondFrom = 5000;   // the second subscriber gets kSecondFrom..
  constexpr int kFirstUntil = 15000;  // the first one ..kFirstUntil-1
  Runtime rt(Runtime::Options{"bcast", 2});
  const auto reader = [](BoundedChannel<int>::Receiver rx, int count) -> Task<std::vector<int>> {
    std::vector<int> got;
    while (static_cast<int>(got.size()) < count) {
      auto v = co_await rx.recv();
      if (!v) break;
      got.push_back(*v);
      if (*v % 97 == 0) co_await yield_now();  // lets the mailbox fill now and then
    }
    co_return got;
  };
  auto [r0, rx0] = Recipient<int>::create();
  auto [r1, rx1] = Recipient<int>::create();
  auto first = rt.spawn(reader(std::move(rx0), kFirstUntil));
  auto second = rt.spawn(reader(std::move(rx1), kItems - kSecondFrom));
  rt.block_on([](Recipient<int> r0, Recipient<int> r1) -> Task<void> {
    IntBroadcaster broadcaster{kQueue};
    broadcaster.subscribe(r0);
    for (int i = 0; i < kItems; ++i) {
      if (i == kSecondFrom) broadcaster.subscribe(r1);
      if (i == kFirstUntil) {
        // Everything before the unsubscribe is delivered first: the first
        // subscriber must get exactly 0..kFirstUntil-1.
        co_await broadcaster.close();
        IntBroadcaster next;
        next.subscribe(r1);
        broadcaster = std::move(next);
      }
      if (i % 2 == 0) {
        co_await broadcaster.broadcast(i);
      } else {
        int item = i;
        while (!broadcaster.try_broadcast(item)) {
          auto room = broadcaster.room();
          co_await wait_any(room);
        }
      }
    }
    co_await broadcaster.close();
  }(r0, r1));
  auto got_first = first.wait().value();
  auto got_second = second.wait().value();
  std::vector<int> want_first, want_second;
  for (int i = 0; i < kFirstUntil; ++i) want_first.push_back(i);
  for (int i = kSecondFrom; i < kItems; ++i) want_second.push_back(i);
  EXPECT_EQ(got_first, want_first);
  EXPECT_EQ(got_second, want_second);
}

}  // namespace
}  // namespace orvane
