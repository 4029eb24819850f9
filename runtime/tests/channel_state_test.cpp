// BoundedChannel on one thread: non-waiting sends, the closed flag against the
// free-slot count, sender counting, and what happens to values on the way.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "orvane/runtime/bounded_channel.hpp"
#include "support.hpp"

namespace orvane {
namespace {

using test::DropLog;
using test::Probe;

using PtrChannel = BoundedChannel<std::unique_ptr<int>>;

// How a case treats the receiver once its values are queued: leave it, close it but keep it, or
// destroy it.
enum class Close { Open, CloseReceiver, DropReceiver };

// Acts through the optional so that dropping leaves it empty, which the tests later read with `if
// (rx)`. The optional must hold a receiver on entry, since the close branch dereferences it.
void apply(Close how, std::optional<PtrChannel::Receiver>& rx) {
  if (how == Close::CloseReceiver) rx->close();
  if (how == Close::DropReceiver) rx.reset();
}

TEST(ChannelTrySend, OutcomeForEachChannelState) {
  enum class Outcome { Queued, Full, Closed };
  struct Case {
    const char* name;
    std::size_t queued;
    Close close;
    Outcome expected;
  };
  // The channel is created with capacity 2, so `queued` 2 means full and 1 leaves one slot. The
  // fourth case is both full and closed, which pins down which error wins.
  const Case cases[] = {
      {"free", 1, Close::Open, Outcome::Queued},
      {"full", 2, Close::Open, Outcome::Full},
      {"closed with free slots", 0, Close::CloseReceiver, Outcome::Closed},
      {"closed and full reports closed first", 2, Close::CloseReceiver, Outcome::Closed},
      {"receiver gone", 2, Close::DropReceiver, Outcome::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, receiver] = PtrChannel::create(2);
    // Held in an optional so that a case can destroy the receiver while `tx` lives on.
    std::optional<PtrChannel::Receiver> rx(std::move(receiver));
    // Filling has to come before `apply`: a closed channel refuses sends, and the assertion would
    // stop the test.
    for (std::size_t i = 0; i < c.queued; ++i) ASSERT_TRUE(tx.try_send(std::make_unique<int>(0)).ok());
    apply(c.close, rx);

    auto value = std::make_unique<int>(42);
    // Taken before the move, because `value` is null afterwards and could no longer show which
    // object was sent.
    const int* identity = value.get();
    auto r = tx.try_send(std::move(value));
    if (c.expected == Outcome::Queued) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(rx->len(), c.queued + 1);
      continue;
    }
    ASSERT_FALSE(r.ok());
    // Checking both flags against the expected outcome also proves that they are never set
    // together.
    EXPECT_EQ(r.error().is_full(), c.expected == Outcome::Full);
    EXPECT_EQ(r.error().is_closed(), c.expected == Outcome::Closed);
    // Handed back untouched: the very same object.
    EXPECT_EQ(r.error().value.get(), identity);
    EXPECT_EQ(*r.error().value, 42);
    // Empty only in the dropped case; otherwise the refused send must have left the queue length
    // as it was.
    if (rx) {
      EXPECT_EQ(rx->len(), c.queued);
    }
  }
}

TEST(ChannelState, ClosedFlagAndFreeSlotsAreApart) {
  struct Case {
    const char* name;
    std::size_t queued;
    Close close;
    std::size_t free_slots;
    bool closed;
  };
  // With capacity 3, free slots are 3 minus the values still queued, closed or not: one queued and
  // closed gives 2. Dropping the receiver destroys the two queued values, so all 3 slots count as
  // free again.
  const Case cases[] = {
      {"open and empty", 0, Close::Open, 3, false},
      {"open, partly used", 2, Close::Open, 1, false},
      {"open and full", 3, Close::Open, 0, false},
      {"closed with room keeps reporting it", 1, Close::CloseReceiver, 2, true},
      {"closed and full", 3, Close::CloseReceiver, 0, true},
      {"receiver gone drops what was queued", 2, Close::DropReceiver, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, receiver] = PtrChannel::create(3);
    std::optional<PtrChannel::Receiver> rx(std::move(receiver));
    for (std::size_t i = 0; i < c.queued; ++i) ASSERT_TRUE(tx.try_send(std::make_unique<int>(0)).ok());
    apply(c.close, rx);
    EXPECT_EQ(tx.free_slots(), c.free_slots);
    EXPECT_EQ(tx.is_closed(), c.closed);
    EXPECT_EQ(tx.capacity(), 3u);
    if (rx) {
      EXPECT_EQ(rx->is_closed(), c.closed);
    }
  }
}

TEST(ChannelState, ClosingKeepsQueuedValuesReceivableThenEnds) {
  auto [tx, rx] = BoundedChannel<int>::create(4);
  ASSERT_TRUE(tx.try_send(1).ok());
  ASSERT_TRUE(tx.try_send(2).ok());
  rx.close();
  // Closed but not ended: two values are still queued, and the end shows only after both are
  // taken.
  EXPECT_FALSE(rx.ended());
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_TRUE(rx.ended());
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  // The sender still exists, yet the channel has ended for good.
  EXPECT_EQ(rx.sender_count(), 1u);
}

TEST(ChannelState, ZeroCapacityIsRefused) {
  EXPECT_THROW((void)BoundedChannel<int>::create(0), std::invalid_argument);
  EXPECT_THROW((void)BoundedChannel<int>::create(4, 0), std::invalid_argument) << "a ring of no slots would never deliver";
}

TEST(ChannelSenders, ReceiverDrainsThenSeesTheEndOnceTheLastSenderIsGone) {
  auto [tx, rx] = BoundedChannel<int>::create(4);
  std::optional<BoundedChannel<int>::Sender> a(std::move(tx));
  std::optional<BoundedChannel<int>::Sender> b(*a);  // a copy counts
  // The count stays at 2, held by `a` and `moved_into`; `b` is still engaged but holds a
  // moved-from sender.
  BoundedChannel<int>::Sender moved_into(std::move(*b));  // a move does not
  EXPECT_EQ(rx.sender_count(), 2u);

  ASSERT_TRUE(a->try_send(1).ok());
  ASSERT_TRUE(moved_into.try_send(2).ok());
  a.reset();
  b.reset();  // moved-from: releases nothing
  EXPECT_EQ(rx.sender_count(), 1u);
  EXPECT_FALSE(rx.ended());

  {
    // Assigning over a sender releases the one it held.
    auto [other_tx, other_rx] = BoundedChannel<int>::create(1);
    // `moved_into` held the first channel's last sender, so this assignment takes that count from
    // 1 to 0 while the other channel's rises from 1 to 2.
    moved_into = other_tx;
    EXPECT_EQ(other_rx.sender_count(), 2u);
  }
  EXPECT_EQ(rx.sender_count(), 0u);
  EXPECT_FALSE(rx.ended());  // values are still queued
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_TRUE(rx.ended());
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(ChannelSendOp, PendingSendDroppedWithoutBeingAwaitedQueuesNothing) {
  auto log = std::make_shared<DropLog>();
  // The log is shared by both rounds, so each round uses its own id (1, then 2) and a count of 1
  // can only come from that round's value.
  for (std::size_t queued : {0u, 1u}) {  // with room, and full
    SCOPED_TRACE(queued);
    auto [tx, rx] = BoundedChannel<Probe>::create(1);
    if (queued == 1) {
      ASSERT_TRUE(tx.try_send(Probe(100, log)).ok());
    }
    const int id = static_cast<int>(queued) + 1;
    { auto op = tx.send(Probe(id, log)); }
    EXPECT_EQ(log->count(id), 1u);
    // Unchanged in both rounds: 0 with room, 1 when full.
    EXPECT_EQ(rx.len(), queued);
    if (queued == 0) {
      // The slot is still free for the next send.
      ASSERT_TRUE(tx.try_send(Probe(7, log)).ok());
      EXPECT_EQ(rx.try_recv()->id(), 7);
    }
  }
}

TEST(ChannelReceiver, ReleasingItDestroysQueuedValuesOnce) {
  auto log = std::make_shared<DropLog>();
  auto [tx, receiver] = BoundedChannel<Probe>::create(3);
  std::optional<BoundedChannel<Probe>::Receiver> rx(std::move(receiver));
  ASSERT_TRUE(tx.try_send(Probe(1, log)).ok());
  ASSERT_TRUE(tx.try_send(Probe(2, log)).ok());
  ASSERT_TRUE(tx.try_send(Probe(3, log)).ok());
  // The received value is a temporary destroyed at the end of this statement, which is why id 1 is
  // already logged on the next line.
  EXPECT_EQ(rx->try_recv()->id(), 1);
  EXPECT_EQ(log->ids(), (std::vector<int>{1}));
  rx.reset();
  // The two values left are destroyed in queue order, after the one received earlier.
  EXPECT_EQ(log->ids(), (std::vector<int>{1, 2, 3}));
  auto r = tx.try_send(Probe(4, log));
  ASSERT_FALSE(r.ok());
  // The refused value lives on inside `r`, so its id can still be read.
  EXPECT_EQ(r.error().value.id(), 4);
}

}  // namespace
}  // namespace orvane
