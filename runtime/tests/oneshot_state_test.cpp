// OneShot on one thread: delivery, the "channel closed" error, and what the
// sender can learn about the receiver.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "orvane/runtime/oneshot.hpp"
#include "support.hpp"

namespace orvane {
namespace {

using test::DropLog;
using test::Probe;

TEST(OneShot, DeliversTheValue) {
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  // The outer optional tells whether the channel has settled; the result inside tells whether it
  // settled with a value or an error.
  EXPECT_FALSE(rx.try_recv().has_value());  // nothing yet
  ASSERT_TRUE(tx.send(std::make_unique<int>(5)).ok());
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok());
  EXPECT_EQ(*got->value(), 5);
}

TEST(OneShot, SenderDroppedWithoutValueEndsWithChannelClosed) {
  // Moving the sender into the inner scope below destroys it at that brace, while the receiver is
  // still there to poll.
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(tx); }
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().message(), "channel closed");
}

TEST(OneShot, SenderSeesTheReceiverGo) {
  struct Case {
    const char* name;
    void (*release)(std::optional<OneShotReceiver<int>>&);
  };
  const Case cases[] = {
      {"dropped", [](std::optional<OneShotReceiver<int>>& rx) { rx.reset(); }},
      {"closed", [](std::optional<OneShotReceiver<int>>& rx) { rx->close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, receiver] = oneshot<int>();
    // The optional lets one case destroy the receiver through reset() while the other closes it
    // and keeps the object alive.
    std::optional<OneShotReceiver<int>> rx(std::move(receiver));
    EXPECT_FALSE(tx.is_closed());
    c.release(rx);
    EXPECT_TRUE(tx.is_closed());
  }
}

TEST(OneShot, SendToAGoneReceiverHandsTheValueBack) {
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  rx.close();
  auto value = std::make_unique<int>(9);
  // Noted before the move leaves value null; the equal address at the end shows that the very same
  // object came back.
  const int* identity = value.get();
  auto r = tx.send(std::move(value));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().get(), identity);
}

TEST(OneShot, ReceiverGoneDestroysAnUntakenValue) {
  auto log = std::make_shared<DropLog>();
  {
    auto [tx, rx] = oneshot<Probe>();
    ASSERT_TRUE(tx.send(Probe(1, log)).ok());
    rx.close();
    // Checked while both ends are still in scope, so the drop can only come from close(), not from
    // the ends' destructors.
    EXPECT_EQ(log->count(1), 1u);
  }
  // Still one entry after both ends are gone: the value was not destroyed a second time.
  EXPECT_EQ(log->size(), 1u);
}

TEST(OneShot, ValueIsTakenOnlyOnce) {
  auto [tx, rx] = oneshot<int>();
  ASSERT_TRUE(tx.send(3).ok());
  EXPECT_EQ(rx.try_recv()->value(), 3);
  // A spent channel answers with an error rather than an empty optional, which would read as
  // "nothing yet" to a polling caller.
  auto again = rx.try_recv();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->ok());
}

TEST(OneShot, AClosedReceiverReportsChannelClosed) {
  auto [tx, rx] = oneshot<int>();
  ASSERT_TRUE(tx.send(1).ok());
  rx.close();  // the value is given up with the receiving side
  auto polled = rx.try_recv();
  ASSERT_TRUE(polled.has_value());
  EXPECT_FALSE(polled->ok());
  // This must return at once: no other thread exists here to wake a receiver that blocks.
  auto waited = rx.blocking_recv();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().message(), "channel closed");
}

}  // namespace
}  // namespace orvane
