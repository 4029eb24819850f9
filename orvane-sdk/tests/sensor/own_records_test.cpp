// The recipient a Sensor's stages subscribe to the parsers through: it takes
// its sensor's records and turns away every other one without taking room in
// the stage's mailbox or waiting for it, except when that mailbox is closed,
// whose error must still reach the parser to end the subscription.
#include "sensor/own_records.hpp"

#include <orvane/parser/parser_actor.hpp>
#include <orvane/runtime/runtime.hpp>

#include <vector>

#include "sensor_test_support.hpp"

namespace orvane::sensor {
namespace {

constexpr std::uint64_t kOwn = 0x0A0000020A000001ull;

enum class Way { Try, Wait, Block };

Result<void, MailboxClosed<packet::SharedPoints>> post(Runtime& rt, const Recipient<packet::SharedPoints>& r,
                                                       Way way, packet::SharedPoints batch) {
  switch (way) {
    case Way::Try: {
      auto tried = r.try_do_send(std::move(batch));
      if (tried.ok()) return {};
      return err(MailboxClosed<packet::SharedPoints>(std::move(tried).error().into_inner()));
    }
    case Way::Wait: return rt.block_on(r.do_send(std::move(batch)));
    case Way::Block: return r.blocking_do_send(std::move(batch));
  }
  return {};
}

TEST(OwnRecordsTest, TakesItsSensorsRecordsAndTurnsAwayOthersWithoutRoom) {
  struct Case {
    const char* name;
    packet::SharedPoints batch;
    bool taken;
  };
  const Case cases[] = {
      {"its own sensor's", test::points_batch(kOwn, 1, 2), true},
      {"its own sensor's without points", test::points_batch(kOwn, 2, 0), true},
      {"another sensor's", test::points_batch(kOwn + 1, 3, 2), false},
      {"none at all", nullptr, false},
  };
  Runtime rt{Runtime::Options{"own-records-test", 1}};
  for (const Way way : {Way::Try, Way::Wait, Way::Block}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " posted in way " + std::to_string(static_cast<int>(way)));
      auto [stage, mailbox] = Recipient<packet::SharedPoints>::create();
      const auto r = own_records(stage, kOwn);
      EXPECT_EQ(r.index(), stage.index());
      // Its own records go in; the others are never offered.
      ASSERT_TRUE(post(rt, r, way, c.batch).ok());
      auto got = mailbox.try_recv();
      EXPECT_EQ(got.has_value(), c.taken);
      if (got) {
        EXPECT_EQ(*got, c.batch);
      }
      // With the stage's mailbox full, the others still pass at once, where
      // the parser would otherwise wait (a copy of the recipient alike).
      const auto copy = r;
      while (stage.capacity() > 0) ASSERT_TRUE(stage.try_do_send(test::points_batch(kOwn, 9, 1)).ok());
      for (const auto* to : {&r, &copy}) {
        auto tried = to->try_do_send(c.batch);
        EXPECT_EQ(tried.ok(), !c.taken);
      }
      // A closed mailbox refuses every record, so the parser drops the subscription.
      { auto closing = std::move(mailbox); }
      EXPECT_TRUE(r.is_closed());
      EXPECT_FALSE(post(rt, r, way, c.batch).ok());
    }
  }
}

// A parser files a sensor's stages under its handle, and offers each only its
// sensor's records; a listener of every sensor gets them all. A stage leaves
// the way a Sensor's do, by its plain address.
TEST(OwnRecordsTest, AParsersListenersOfferEachStageOnlyItsSensorsRecords) {
  constexpr std::uint64_t kOther = kOwn + 1;
  parser::Listeners<packet::SharedPoints> listeners;
  auto [own_stage, own_mailbox] = Recipient<packet::SharedPoints>::create();
  auto [other_stage, other_mailbox] = Recipient<packet::SharedPoints>::create();
  auto [every, every_mailbox] = Recipient<packet::SharedPoints>::create();
  register_observer(listeners, own_records(own_stage, kOwn));
  register_observer(listeners, own_records(other_stage, kOther));
  register_observer(listeners, every);
  EXPECT_EQ(listeners.key_count(), 2u);

  struct Case {
    const char* name;
    packet::SharedPoints batch;
    bool to_own;
    bool to_other;
  };
  const Case cases[] = {
      {"its own sensor's", test::points_batch(kOwn, 1, 1), true, false},
      {"the other sensor's", test::points_batch(kOther, 2, 1), false, true},
      {"a third sensor's", test::points_batch(kOwn + 2, 3, 1), false, false},
      {"none at all", nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(notify_observers_now(listeners, c.batch).valid());
    EXPECT_EQ(every_mailbox.try_recv(), c.batch);
    EXPECT_EQ(own_mailbox.try_recv().has_value(), c.to_own);
    EXPECT_EQ(other_mailbox.try_recv().has_value(), c.to_other);
  }

  unregister_observer(listeners, own_stage);
  EXPECT_FALSE(notify_observers_now(listeners, test::points_batch(kOwn, 4, 1)).valid());
  EXPECT_FALSE(own_mailbox.try_recv().has_value());
  EXPECT_EQ(listeners.size(), 2u);
}

}  // namespace
}  // namespace orvane::sensor
