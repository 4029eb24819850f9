// A subject's observers filed by the key of the records they take: each is
// offered only its key's records, however many keys there are, while the
// observers of every key get them all.
#include "orvane/actor/keyed_observers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "orvane/runtime/runtime.hpp"

namespace orvane::test {
namespace {

/// A record's key is its hundreds; a negative record has none.
struct HundredsOf {
  std::optional<std::uint64_t> operator()(int v) const {
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v / 100);
  }
};
using Keyed = KeyedObserverSet<int, HundredsOf>;

/// A plain channel that says it takes one key's records, but turns away none:
/// whatever it gets, the set offered it.
class OneKey final : public Sender<int> {
 public:
  OneKey(Recipient<int> inner, std::uint64_t key) : inner_(std::move(inner)), key_(key) {}
  std::uint64_t index() const override { return inner_.index(); }
  bool is_closed() const override { return inner_.is_closed(); }
  std::size_t capacity() const override { return inner_.capacity(); }
  Task<Result<ReplyReceiver<int>, MailboxClosed<int>>> send(int v) const override { return inner_.send(v); }
  Task<Result<void, MailboxClosed<int>>> do_send(int v) const override { return inner_.do_send(v); }
  Result<ReplyReceiver<int>, TrySendFailure<int>> try_send(int v) const override { return inner_.try_send(v); }
  Result<void, TrySendFailure<int>> try_do_send(int v) const override { return inner_.try_do_send(v); }
  Result<ReplyReceiver<int>, MailboxClosed<int>> blocking_send(int v) const override { return inner_.blocking_send(v); }
  Result<void, MailboxClosed<int>> blocking_do_send(int v) const override { return inner_.blocking_do_send(v); }
  std::unique_ptr<Sender<int>> boxed() const override { return std::make_unique<OneKey>(inner_, key_); }
  std::optional<std::uint64_t> only_key() const override { return key_; }

 private:
  Recipient<int> inner_;
  std::uint64_t key_;
};

Recipient<int> one_key(const Recipient<int>& inner, std::uint64_t key) {
  return Recipient<int>(std::make_unique<OneKey>(inner, key));
}

std::vector<int> drain(BoundedChannel<int>::Receiver& r) {
  std::vector<int> got;
  while (auto v = r.try_recv()) got.push_back(*v);
  return got;
}

/// A set with an observer of every key, one of key 1 and one of key 2.
struct ThreeObservers {
  Keyed set;
  Recipient<int> every, one, two;
  BoundedChannel<int>::Receiver every_box, one_box, two_box;
};

ThreeObservers three_observers() {
  auto [every, every_box] = Recipient<int>::create();
  auto [one, one_box] = Recipient<int>::create();
  auto [two, two_box] = Recipient<int>::create();
  ThreeObservers o{{}, every, one, two, std::move(every_box), std::move(one_box), std::move(two_box)};
  register_observer(o.set, every);
  register_observer(o.set, one_key(one, 1));
  register_observer(o.set, one_key(two, 2));
  return o;
}

TEST(KeyedObserversTest, EachKeysObserversGetOnlyItsRecordsAndTheOthersGetAll) {
  auto observed = three_observers();
  auto& [set, every, one, two, every_box, one_box, two_box] = observed;
  // An index keeps its one entry, whatever it registers again as.
  register_observer(set, one_key(two, 2));
  register_observer(set, one_key(two, 1));
  register_observer(set, two);
  register_observer(set, one_key(every, 2));
  EXPECT_EQ(set.size(), 3u);

  for (const int v : {101, 201, 301, -1, 102}) EXPECT_FALSE(notify_observers_now(set, v).valid());
  EXPECT_EQ(drain(every_box), (std::vector<int>{101, 201, 301, -1, 102}));
  EXPECT_EQ(drain(one_box), (std::vector<int>{101, 102}));
  EXPECT_EQ(drain(two_box), (std::vector<int>{201}));

  // Unregistered by index, through any recipient of it, as a subscriber
  // that registered a filtered recipient unregisters its plain address.
  unregister_observer(set, one);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.key_count(), 1u);
  for (const int v : {104, 203}) EXPECT_FALSE(notify_observers_now(set, v).valid());
  EXPECT_TRUE(drain(one_box).empty());
  EXPECT_EQ(drain(two_box), (std::vector<int>{203}));
  EXPECT_EQ(drain(every_box), (std::vector<int>{104, 203}));
  unregister_observer(set, one_key(every, 7));
  EXPECT_EQ(set.size(), 1u);
  // Registered again after it left, it is filed anew.
  register_observer(set, one_key(one, 1));
  EXPECT_FALSE(notify_observers_now(set, 105).valid());
  EXPECT_EQ(drain(one_box), (std::vector<int>{105}));
}

// A full mailbox holds up the record for itself and the observers offered it
// after it: the observers of every key come first, then those of its key.
// Each gets it once, as soon as there is room.
TEST(KeyedObserversTest, AFullObserverHoldsUpOnlyThoseAfterIt) {
  struct Case {
    const char* name;
    bool every_full;
    bool key_full;
  };
  const Case cases[] = {
      {"an observer of every key", true, false},
      {"an observer of the record's key", false, true},
      {"one of each", true, true},
  };
  Runtime rt{Runtime::Options{"keyed-observers-test", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto observed = three_observers();
    auto& [set, every, one, two, every_box, one_box, two_box] = observed;
    const auto fill = [](const Recipient<int>& r) {
      while (r.capacity() > 0) ASSERT_TRUE(r.try_do_send(0).ok());
    };
    if (c.every_full) fill(every);
    if (c.key_full) fill(one);

    auto rest = notify_observers_now(set, 101);
    ASSERT_TRUE(rest.valid());
    // Nothing is offered past the first full mailbox until it has room.
    const auto count = [](BoundedChannel<int>::Receiver& box) {
      std::size_t n = 0;
      for (const int v : drain(box)) n += v == 101 ? 1 : 0;
      return n;
    };
    if (!c.every_full) EXPECT_EQ(count(every_box), 1u);
    if (c.every_full && !c.key_full) EXPECT_FALSE(one_box.try_recv().has_value());
    if (c.every_full) ASSERT_TRUE(every_box.try_recv().has_value());
    if (c.key_full) ASSERT_TRUE(one_box.try_recv().has_value());
    rt.block_on(std::move(rest));
    if (c.every_full) EXPECT_EQ(count(every_box), 1u);
    EXPECT_EQ(count(one_box), 1u);
    EXPECT_TRUE(drain(two_box).empty());
  }
}

// A key whose observers have all gone gets no record that would find their
// closed mailboxes; nor does a key whose old observers were replaced (a
// sensor's stages made anew). They are dropped as the keyed entries grow.
TEST(KeyedObserversTest, ClosedObserversOfQuietKeysAreDroppedAsObserversComeAndGo) {
  struct Case {
    const char* name;
    int keys;  // observer i is filed under key i % keys
  };
  for (const Case c : {Case{"each under a key of its own", 1000}, Case{"all under one key", 1}}) {
    SCOPED_TRACE(c.name);
    Keyed set;
    std::vector<std::pair<int, BoundedChannel<int>::Receiver>> open;
    for (int i = 0; i < 1000; ++i) {
      auto [r, box] = Recipient<int>::create();
      const int key = i % c.keys;
      register_observer(set, one_key(r, static_cast<std::uint64_t>(key)));
      if (i % 100 == 99) open.emplace_back(key, std::move(box));  // else it closes at once
    }
    EXPECT_LE(set.size(), 2 * kObserversBeforePruning);
    EXPECT_LE(set.key_count(), 2 * kObserversBeforePruning);
    // Each open observer gets its key's record, once.
    std::set<int> keys;
    for (const auto& [key, box] : open) keys.insert(key);
    for (const int key : keys) EXPECT_FALSE(notify_observers_now(set, key * 100).valid());
    for (auto& [key, box] : open) EXPECT_EQ(drain(box), (std::vector<int>{key * 100}));
  }
  // One index filed again under key after key, its entry dropped each time
  // by a failed offer, leaves no empty key behind.
  Keyed set;
  auto closed = Recipient<int>::create().first;
  for (int key = 1; key <= 1000; ++key) {
    register_observer(set, one_key(closed, static_cast<std::uint64_t>(key)));
    EXPECT_FALSE(notify_observers_now(set, key * 100).valid());
  }
  EXPECT_LE(set.key_count(), 1u);
}

}  // namespace
}  // namespace orvane::test
