/*
 * Checks how HRAD packets become sets of points: parse_hrad reads one packet, fill_raw_points
 * writes its points into the slots of an open RawPointSet, and HradAssembler gathers packets into
 * sets per sender. The usual path through an assembler test is to push packets of one timestamp,
 * then one of another timestamp, whose result carries the earlier set or MissingPacket. That
 * closing packet also opens the next set, so its points and time delta show up one set later. Lost
 * sets and sequence gaps are fetched separately, and SetModel serves as the reference for random
 * packets.
 */
#include <gtest/gtest.h>
#include <hrad_kind_flags.hpp>

#include <orvane/packet/hrad.hpp>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <packet_builders.hpp>

#include "packet/batch_pool.hpp"

namespace orvane::packet {
namespace {

using testing::Bytes;
using testing::HradPacket;
using testing::HradPoint;
using testing::HradTrailer;

// The handle uses the upper 32 bits too, so a handle cut to 32 bits would fail the comparison with
// the emitted batch.
constexpr PacketOrigin ORIGIN{0xFFFFFFFF0A000001ull, 1000};
// Large enough that the steps back in time used below, down to -70'000, stay positive.
constexpr std::uint64_t T = 5'000'000;

// A packet of `count` points from `first`; point k has range first + k.
HradPacket run(std::uint16_t first, std::uint16_t count, std::uint64_t timestamp, std::uint32_t sequence_id) {
  HradPacket p;
  p.first_channel = first;
  p.timestamp = timestamp;
  p.sequence_id = sequence_id;
  // Since range equals channel, slot i of a complete set must hold range i, which shows a point
  // that landed in the wrong slot.
  for (std::uint16_t k = 0; k < count; ++k) p.points.push_back({static_cast<std::uint32_t>(first + k), 0, 0});
  return p;
}

// One assembler fed by one sender. The settings are passed again with each push, so a test can
// change them while a set is open.
struct Assembly {
  HradAssembler assembler;
  hrad::Config settings;
  std::int64_t receive_time = 0;

  Result<std::optional<SharedRawPoints>, ParserError> push(const Bytes& bytes) {
    // Counts up before use, so a test's first packet has receive time 1 and a batch shows which
    // packet its time came from.
    return assembler.push(bytes, PacketOrigin{ORIGIN.handle, ++receive_time}, &settings);
  }
  Result<std::optional<SharedRawPoints>, ParserError> push(const HradPacket& packet) { return push(packet.build()); }
  // Feeds one full set of four 130-channel packets, sequence ids from `seq`.
  void full_set(std::uint64_t timestamp, std::uint32_t seq) {
    for (std::uint16_t i = 0; i < 4; ++i) {
      auto r = push(run(static_cast<std::uint16_t>(130 * i), 130, timestamp, seq + i));
      // The first packet may close an incomplete set left by the test and report MissingPacket, so
      // its error is let through. A failed ASSERT returns from this helper alone; the calling test
      // goes on.
      ASSERT_TRUE(r.ok() || i == 0) << report(r.error());
    }
  }
};

TEST(Hrad, ViewReadsTheHeader) {
  // The eight timestamp bytes all differ, so a swapped or shifted byte changes the value.
  HradPacket packet = run(7, 2, 0x0102030405060708ull, 99);
  packet.encoder = 0xFFFFFF;
  // A parity byte of 0xFF has to read as 1, not as 255.
  packet.parity_byte = 0xFF;
  const Bytes bytes = packet.build();
  auto view = parse_hrad(bytes);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view.value().sequence_id, 99u);
  EXPECT_EQ(view.value().timestamp, 0x0102030405060708);
  EXPECT_EQ(view.value().frame_parity, 1);
  EXPECT_EQ(view.value().encoder, 0xFFFFFFu);
  EXPECT_EQ(view.value().first_channel, 7);
  EXPECT_EQ(view.value().point_count, 2);
  EXPECT_TRUE(view.value().trailer.empty());
}

TEST(Hrad, FillWritesEachField) {
  HradPacket packet = run(10, 3, T, 1);
  packet.encoder = 0xFFFFFF;  // (e × 180) >> 12 = 737279
  // Point 1 lands in slot 10 + 1 = 11. Its kind 8 adds 0x0003 to the base flags 0x8000.
  packet.points[1] = {0xDEADBEEF, 0xBEEF, 8};
  const Bytes bytes = packet.build();
  auto view = parse_hrad(bytes);
  ASSERT_TRUE(view.ok());
  RawPointSet set;
  set.open(520);
  EXPECT_EQ(fill_raw_points(view.value(), set, nullptr, std::uint16_t{321}), 3u);
  const RawPoint& p = set.points()[11];
  EXPECT_EQ(p.raw_x, 737279);
  EXPECT_EQ(p.raw_z, 0);
  EXPECT_EQ(p.range, 0xDEADBEEFu);
  EXPECT_EQ(p.intensity, 0xBEEF);
  EXPECT_EQ(p.flags, 0x8000 | 0x0003);
  EXPECT_EQ(p.channel_id, 11);
  // The delta goes to the slot of the packet's first point; the slot after it keeps 0.
  EXPECT_EQ(set.points()[10].relative_timestamp, 321);
  EXPECT_EQ(set.points()[11].relative_timestamp, 0);
  EXPECT_EQ(set.filled(), 3u);
}

TEST(Hrad, PointKindsAddFlags) {
  // Kinds 8 and 9 combine others: 0x0002 | 0x0001 is 0x0003, and 0x0100 | 0x0001 is 0x0101. Kinds
  // 10 and 255 stand for values that add nothing.
  const std::pair<std::uint8_t, std::uint16_t> cases[] = {
      {0, 0},       {1, 0x0002}, {2, 0x0100}, {3, 0x0001}, {4, 0},   {5, 0x0080}, {6, 0},
      {7, 0x0020},  {8, 0x0003}, {9, 0x0101}, {10, 0},     {255, 0},
  };
  for (const auto& [kind, bits] : cases) {
    HradPacket packet = run(0, 1, T, 1);
    packet.points[0].kind = kind;
    RawPointSet set;
    set.open(520);
    const Bytes bytes = packet.build();
    fill_raw_points(parse_hrad(bytes).value(), set, nullptr, std::nullopt);
    EXPECT_EQ(set.points()[0].flags, 0x8000 | bits) << int(kind);
  }
}

TEST(Hrad, BaseFlagsAndTransmitterValues) {
  HradTrailer trailer;
  for (std::uint8_t t = 0; t < 40; ++t) trailer.transmitters[t] = static_cast<std::uint8_t>(200 + t);
  // The map has one half for each of two columns, the second starting at entry 520. Channel 3
  // reads entry 3, transmitter 5, value 205, or entry 523, transmitter 9, value 209. Entry 4 holds
  // 40, one past the last transmitter, so channel 4 falls back to transmitter 0, value 200.
  std::vector<std::uint16_t> map(1100, 0);
  map[3] = 5;
  map[523] = 9;
  map[4] = 40;
  // The first two rows expect 0 although a map is given, since without a trailer there are no
  // transmitter values to look up.
  const struct {
    const char* what;
    std::uint8_t parity_byte;
    std::optional<std::uint8_t> selector;  // no trailer when absent
    bool with_map;
    std::uint16_t flags;
    std::uint16_t tx_of_channel_3, tx_of_channel_4;
  } cases[] = {
      {"parity 1, no trailer", 1, std::nullopt, true, 0x800C, 0, 0},
      {"parity 0, no trailer", 0, std::nullopt, true, 0x8000, 0, 0},
      {"parity 1, selector 0", 1, 0, true, 0x8004, 205, 200},
      {"parity 0, selector 0", 0, 0, true, 0x8008, 209, 200},
      {"parity 1, selector 1", 0xFF, 1, true, 0x800C, 209, 200},
      {"trailer without a map", 1, 0, false, 0x8004, 200, 200},
  };
  for (const auto& c : cases) {
    HradPacket packet = run(3, 2, T, 1);
    packet.parity_byte = c.parity_byte;
    if (c.selector) {
      packet.trailer = trailer;
      packet.trailer->selector = *c.selector;
    }
    RawPointSet set;
    set.open(520);
    const Bytes bytes = packet.build();
    fill_raw_points(parse_hrad(bytes).value(), set, c.with_map ? &map : nullptr, std::nullopt);
    EXPECT_EQ(set.points()[3].flags, c.flags) << c.what;
    EXPECT_EQ(set.points()[3].tx_value, c.tx_of_channel_3) << c.what;
    EXPECT_EQ(set.points()[4].tx_value, c.tx_of_channel_4) << c.what;
  }
}

TEST(HradAssembler, EmitsACompleteSetWhenTheTimestampChanges) {
  Assembly a;
  // Uses sequence ids 10 to 13. The set is complete after the fourth packet but stays inside the
  // assembler until another timestamp arrives.
  a.full_set(T, 10);
  auto next = a.push(run(0, 130, T + 1000, 14));
  ASSERT_TRUE(next.ok()) << report(next.error());
  ASSERT_TRUE(next.value().has_value());
  // One dereference opens the optional, the other the shared pointer.
  const RawPoints& batch = **next.value();
  ASSERT_EQ(batch.points.size(), 520u);
  EXPECT_EQ(batch.timestamp, static_cast<std::int64_t>(T));
  EXPECT_EQ(batch.sequence_id, 10u) << "the id of the packet that opened the set";
  EXPECT_TRUE(batch.has_sequence_id);
  EXPECT_EQ(batch.receive_time, 1) << "the receive time of the opening packet";
  EXPECT_EQ(batch.handle, ORIGIN.handle);
  for (std::size_t i = 0; i < 520; ++i) ASSERT_EQ(batch.points[i].range, i);
  // Ids 10 to 14 follow each other without a hole.
  EXPECT_EQ(a.assembler.take_gap(), std::nullopt);

  // The T + 1000 packet opened the next set with its time delta in slot 0.
  for (std::uint16_t i = 1; i < 4; ++i) ASSERT_TRUE(a.push(run(130 * i, 130, T + 1000, 14 + i)).ok());
  // A single point is enough to close the set, because the timestamp decides and not the packet's
  // size.
  auto after = a.push(run(0, 1, T + 2000, 18));
  ASSERT_TRUE(after.ok() && after.value().has_value());
  EXPECT_EQ((*after.value())->points[0].relative_timestamp, 1000);
  EXPECT_EQ((*after.value())->sequence_id, 14u);
}

TEST(HradAssembler, IncompleteSetGivesMissingPacket) {
  Assembly a;
  // Channels 260 to 389 are left out. The packet after them still arrives, so the hole lies in the
  // middle of the set.
  for (std::uint16_t first : {0, 130, 390}) ASSERT_TRUE(a.push(run(first, 130, T, 1)).ok());
  auto next = a.push(run(0, 130, T + 1000, 2));
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error() == ParserError::Kind::MissingPacket);
  EXPECT_EQ(report(next.error()), "missing packet");
  // Three packets of 130 filled 390 of the 520 slots. The record is handed over once, so the
  // second call finds nothing.
  EXPECT_EQ(a.assembler.take_discarded(), (DiscardedSet{T, 390, 520, 520, 520}));
  EXPECT_EQ(a.assembler.take_discarded(), std::nullopt);

  // The T + 1000 packet opened the next set; nothing of the discarded one is left in it.
  HradPacket other = run(130, 390, T + 1000, 3);
  // The shift tells these points from those of the discarded set, which also wrote channel 390:
  // its range was 390, and here it must be 397.
  for (HradPoint& p : other.points) p.range += 7;
  ASSERT_TRUE(a.push(other).ok());
  auto after = a.push(run(0, 1, T + 2000, 4));
  ASSERT_TRUE(after.ok() && after.value().has_value());
  const auto& points = (*after.value())->points;
  EXPECT_EQ(points[0].relative_timestamp, 1000);
  EXPECT_EQ(points[0].range, 0u);
  // Channel 130 starts the second packet of this set, which has the set's own timestamp and so a
  // delta of 0.
  EXPECT_EQ(points[130].relative_timestamp, 0);
  EXPECT_EQ(points[390].range, 397u);
}

TEST(HradAssembler, DuplicatedChannelsDoNotHideMissingOnes) {
  // 520 points arrive, but channels 390 to 519 never do.
  Assembly a;
  // 4 × 130 points are counted as 390 filled slots, since the second packet writes the same 130
  // slots again.
  for (std::uint16_t first : {0, 0, 130, 260}) ASSERT_TRUE(a.push(run(first, 130, T, 1)).ok());
  auto next = a.push(run(0, 130, T + 1000, 2));
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error() == ParserError::Kind::MissingPacket);
}

TEST(HradAssembler, RepeatedPacketsStillCompleteTheSet) {
  Assembly a;
  // Channels 130 to 259 come twice. The repeat neither raises the filled count past 520 nor spoils
  // the set.
  for (std::uint16_t first : {0, 130, 130, 260, 390}) ASSERT_TRUE(a.push(run(first, 130, T, 1)).ok());
  auto next = a.push(run(0, 130, T + 1000, 2));
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(next.value().has_value());
  EXPECT_EQ((*next.value())->points.size(), 520u);
}

TEST(Hrad, FillGrowsTheSetUpToThePacketsLastChannel) {
  // The size is the larger of 520 and first + count. For 65535 and 2 that is 65537: the last slot
  // is 65536, and its channel id wraps to 0.
  const struct {
    std::uint16_t first, count;
    std::size_t size;    // after the fill
    std::size_t filled;  // slots filled by the fill
  } cases[] = {
      {0, 520, 520, 520},     {500, 20, 520, 20},          {500, 40, 540, 40},
      {600, 1, 601, 1},       {65535, 2, 65537, 2},        {65535, 65535, 131070, 65535},
      {519, 0, 520, 0},       {700, 0, 700, 0},  // an empty packet: no slot for its delta
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
    HradPacket packet;
    packet.first_channel = c.first;
    // Ranges count from 1, so the last point's range equals the packet's count.
    for (std::uint32_t k = 0; k < c.count; ++k) packet.points.push_back({k + 1, 0, 0});
    const Bytes bytes = packet.build();
    RawPointSet set;
    set.open(520);
    EXPECT_EQ(fill_raw_points(parse_hrad(bytes).value(), set, nullptr, std::uint16_t{77}), c.count);
    ASSERT_EQ(set.size(), c.size);
    EXPECT_EQ(set.filled(), c.filled);
    // An empty packet has no last slot, and for first 700 the set ends at slot 699, so slot 700
    // must not be read.
    if (c.count == 0) continue;
    const std::size_t last = std::size_t{c.first} + c.count - 1;
    EXPECT_EQ(set.points()[c.first].relative_timestamp, 77);
    EXPECT_EQ(set.points()[last].range, c.count);
    EXPECT_EQ(set.points()[last].channel_id, static_cast<std::uint16_t>(last)) << "the channel modulo 65536";
    // The set opens at its own size again, without the grown slots.
    set.open(520);
    EXPECT_EQ(set.size(), 520u);
    EXPECT_EQ(set.filled(), 0u);
  }
}

TEST(HradAssembler, ChannelsBeyondTheSetGrowItAndArrive) {
  // Channels 500 to 539 grow the set to 540 slots, all of them filled.
  Assembly a;
  // Four packets of 125 cover channels 0 to 499, so the next packet has to fill the last 20
  // ordinary slots as well as the 20 grown ones.
  for (std::uint16_t i = 0; i < 4; ++i) ASSERT_TRUE(a.push(run(125 * i, 125, T, 1)).ok());
  ASSERT_TRUE(a.push(run(500, 40, T, 1)).ok());
  auto next = a.push(run(0, 1, T + 1, 2));
  ASSERT_TRUE(next.ok()) << report(next.error());
  ASSERT_TRUE(next.value().has_value());
  const RawPoints& batch = **next.value();
  ASSERT_EQ(batch.points.size(), 540u);
  for (std::size_t c = 0; c < 540; ++c) {
    ASSERT_EQ(batch.points[c].range, c);
    ASSERT_EQ(batch.points[c].channel_id, c);
  }
  EXPECT_EQ(a.assembler.take_discarded(), std::nullopt);

  // The next set is back to 520 slots: 520 channels complete it.
  for (std::uint16_t i = 0; i < 4; ++i) ASSERT_TRUE(a.push(run(130 * i, 130, T + 1, 3)).ok());
  auto after = a.push(run(0, 1, T + 2, 4));
  ASSERT_TRUE(after.ok()) << report(after.error());
  ASSERT_TRUE(after.value().has_value());
  EXPECT_EQ((*after.value())->points.size(), 520u);
}

TEST(HradAssembler, AGrownSetIsCompleteOnlyWhenEverySlotIsFilled) {
  // 520 points arrive, but channel 600 leaves slots 520 to 599 empty.
  Assembly a;
  for (std::uint16_t i = 0; i < 4; ++i) ASSERT_TRUE(a.push(run(130 * i, 130, T, 1)).ok());
  ASSERT_TRUE(a.push(run(600, 1, T, 1)).ok());
  auto next = a.push(run(0, 1, T + 1, 2));
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error() == ParserError::Kind::MissingPacket);
  // Filled are 520 + 1 slots out of 601, as slot 600 is the last. Having more than the 520 points
  // a set needs does not make up for the hole.
  EXPECT_EQ(a.assembler.take_discarded(), (DiscardedSet{T, 521, 601, 520, 520}));
}

TEST(HradAssembler, EmptyPacketBeyondTheSetWritesNothing) {
  Assembly a;
  // With no points the packet still grows the set to 4000 slots, all empty, so the set cannot
  // complete.
  HradPacket empty = run(4000, 0, T, 1);
  ASSERT_TRUE(a.push(empty).ok());
  auto next = a.push(run(0, 1, T + 1, 2));
  EXPECT_FALSE(next.ok());
  EXPECT_EQ(a.assembler.take_discarded(), (DiscardedSet{T, 0, 4000, 520, 520}));
}

// Sets are kept per sender: a packet that would grow one past the channels
// a sensor can have is refused, and the open set goes on as if it never came.
TEST(HradAssembler, ChannelsPastTheLastASensorCanHaveAreRefused) {
  // The limit is on first + count, which may reach 4096. 3967 + 129 is 4096 and passes, 4095 + 2
  // is 4097 and does not. It holds for empty packets too: 4096 + 0 passes, 65535 + 0 does not.
  const struct {
    std::uint16_t first, count;
    bool refused;
  } cases[] = {
      {4095, 1, false}, {4096, 0, false}, {3967, 129, false},
      {4095, 2, true},  {4096, 1, true},  {65535, 1, true}, {65535, 0, true}, {4000, 130, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
    Assembly a;
    // The set is complete before the packet under test arrives, so a refused packet that still
    // grew it would leave empty slots and show up as MissingPacket.
    for (std::uint16_t i = 0; i < 4; ++i) ASSERT_TRUE(a.push(run(130 * i, 130, T, 1)).ok());
    auto pushed = a.push(run(c.first, c.count, T, 1));
    ASSERT_EQ(pushed.ok(), !c.refused);
    // An accepted packet here grows the set and leaves slots unfilled, so there is no complete set
    // to look at.
    if (!c.refused) continue;
    EXPECT_EQ(report(pushed.error()), "channels past 4095 in an HRAD packet");
    auto next = a.push(run(0, 1, T + 1, 2));
    ASSERT_TRUE(next.ok()) << report(next.error());
    ASSERT_TRUE(next.value().has_value());
    EXPECT_EQ((*next.value())->points.size(), 520u);
  }
}

TEST(HradAssembler, AnyOtherTimestampOpensANewSet) {
  // A difference that is a multiple of 65536 clamps to the same delta as no
  // difference at all, yet it is another set.
  const std::int64_t steps[] = {-65536, 65536 * 4, -1, 1};
  for (std::int64_t step : steps) {
    Assembly a;
    a.full_set(T, 1);
    // The step is added as a signed number because it can be negative.
    auto next = a.push(run(0, 130, static_cast<std::uint64_t>(static_cast<std::int64_t>(T) + step), 5));
    ASSERT_TRUE(next.ok()) << step;
    ASSERT_TRUE(next.value().has_value()) << step;
    EXPECT_EQ((*next.value())->timestamp, static_cast<std::int64_t>(T)) << step;
  }
}

TEST(HradAssembler, TimeDeltaIsClamped) {
  const struct {
    std::int64_t step;
    std::uint16_t delta;
  } cases[] = {{1000, 1000}, {70'000, 65535}, {-5, 0}, {-70'000, 0}};
  for (const auto& c : cases) {
    Assembly a;
    a.full_set(T, 1);
    const auto later = static_cast<std::uint64_t>(static_cast<std::int64_t>(T) + c.step);
    // The delta sits in slot 0 of the set at this later time, so that set must be completed and
    // then closed before it can be read.
    for (std::uint16_t i = 0; i < 4; ++i) ASSERT_TRUE(a.push(run(130 * i, 130, later, 5 + i)).ok());
    auto next = a.push(run(0, 1, later + 1, 9));
    ASSERT_TRUE(next.ok() && next.value().has_value()) << c.step;
    EXPECT_EQ((*next.value())->points[0].relative_timestamp, c.delta) << c.step;
  }
}

TEST(HradAssembler, AmbientX3NeedsFifteenHundredSixtyPoints) {
  Assembly a;
  // Set before the first push, so that the first set already opens with 3 × 520 = 1560 slots.
  a.settings.intensity_mode = zenth::IntensityMode::AmbientX3;
  a.full_set(T, 1);
  // Closes the first set, which has a third of its points, and at the same time fills channels 0
  // to 519 of the next one.
  auto short_set = a.push(run(0, 520, T + 1, 5));
  ASSERT_FALSE(short_set.ok());
  EXPECT_TRUE(short_set.error() == ParserError::Kind::MissingPacket);

  for (std::uint16_t i = 1; i < 3; ++i) ASSERT_TRUE(a.push(run(520 * i, 520, T + 1, 6)).ok());
  auto full = a.push(run(0, 1, T + 2, 8));
  ASSERT_TRUE(full.ok() && full.value().has_value());
  EXPECT_EQ((*full.value())->points.size(), 1560u);
}

TEST(HradAssembler, SwitchingTheIntensityModeDiscardsTheOpenSet) {
  Assembly a;
  a.full_set(T, 1);
  a.settings.intensity_mode = zenth::IntensityMode::AmbientX3;
  // The open set has its 520 points, but the settings given with this push ask for 1560, so it is
  // not emitted.
  auto next = a.push(run(0, 130, T + 1, 5));
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error() == ParserError::Kind::MissingPacket);
  // The last two numbers differ here: the set was opened for 520 points and is closed under
  // settings that need 1560.
  EXPECT_EQ(a.assembler.take_discarded(), (DiscardedSet{T, 520, 520, 520, 1560}));
}

TEST(HradAssembler, SensorsAssembleApart) {
  HradAssembler assembler;
  // The two senders' packets alternate with different timestamps. If they shared one set, each
  // push would close the other sender's set unfinished.
  for (std::uint16_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(assembler.push(run(130 * i, 130, T, i).build(), {1, 0}, nullptr).ok());
    ASSERT_TRUE(assembler.push(run(130 * i, 130, T + 7, i).build(), {2, 0}, nullptr).ok());
  }
  // Closes the set of handle 1; that of handle 2 stays open.
  auto one = assembler.push(run(0, 1, T + 100, 4).build(), {1, 0}, nullptr);
  ASSERT_TRUE(one.ok() && one.value().has_value());
  EXPECT_EQ((*one.value())->handle, 1u);
  EXPECT_EQ((*one.value())->timestamp, static_cast<std::int64_t>(T));
}

TEST(HradAssembler, CopiesAndMovesAssembleOnTheirOwn) {
  // Three packets of a set, then the assembler copied or moved: the set is
  // finished in the new one alone, which emits it, while a copied original
  // still lacks the last packet. An assigned-to assembler had a set of its
  // own open before, which it drops.
  using Target = std::optional<HradAssembler>;
  const auto with_own_set = [](Target& t) {
    // Opens a set for the same handle at another time. If the assignment kept it, the next push at
    // T would close it and report MissingPacket.
    t.emplace();
    ASSERT_TRUE(t->push(run(0, 1, T + 50, 0).build(), {1, 0}, nullptr).ok());
  };
  const struct {
    const char* what;
    bool copies;
    std::function<void(HradAssembler&, Target&)> make;
  } cases[] = {
      {"copy", true, [](HradAssembler& s, Target& t) { t.emplace(s); }},
      {"move", false, [](HradAssembler& s, Target& t) { t.emplace(std::move(s)); }},
      {"copy assignment", true, [&](HradAssembler& s, Target& t) { with_own_set(t), *t = s; }},
      {"move assignment", false, [&](HradAssembler& s, Target& t) { with_own_set(t), *t = std::move(s); }},
  };
  for (const auto& c : cases) {
    HradAssembler source;
    // Fills channels 0 to 389, which leaves 130 for the target to receive.
    for (std::uint16_t i = 0; i < 3; ++i) ASSERT_TRUE(source.push(run(130 * i, 130, T, i).build(), {1, 0}, nullptr).ok());
    Target target;
    c.make(source, target);
    ASSERT_TRUE(target->push(run(390, 130, T, 3).build(), {1, 0}, nullptr).ok()) << c.what;
    auto emitted = target->push(run(0, 1, T + 100, 4).build(), {1, 0}, nullptr);
    ASSERT_TRUE(emitted.ok() && emitted.value().has_value()) << c.what;
    EXPECT_EQ((*emitted.value())->points.size(), 520u) << c.what;
    if (c.copies) {
      // The copy's last packet must not have reached the original, which still lacks channels 390
      // to 519 and reports an error when its set is closed. A moved-from source is not used again.
      EXPECT_FALSE(source.push(run(0, 1, T + 100, 4).build(), {1, 0}, nullptr).ok()) << c.what;
    }
  }
}

TEST(HradAssembler, ReportsSequenceGaps) {
  Assembly a;
  ASSERT_TRUE(a.push(run(0, 1, T, 7)).ok());
  EXPECT_EQ(a.assembler.take_gap(), std::nullopt);
  ASSERT_TRUE(a.push(run(1, 1, T, 9)).ok());
  // Names the last id before the hole and the first one after it, here with 8 missing. The push
  // itself succeeds.
  EXPECT_EQ(a.assembler.take_gap(), (SequenceGap{7, 9}));
  ASSERT_TRUE(a.push(run(2, 1, T, 10)).ok());
  EXPECT_EQ(a.assembler.take_gap(), std::nullopt);
}

TEST(HradAssembler, RejectedPacketsLeaveTheOpenSetAlone) {
  Assembly a;
  for (std::uint16_t i = 0; i < 3; ++i) ASSERT_TRUE(a.push(run(130 * i, 130, T, 1)).ok());
  // Has a new timestamp, so acting on it before its length is checked would close the open set
  // with 390 points.
  Bytes broken = run(390, 130, T + 5, 2).build();
  broken.pop_back();
  EXPECT_TRUE(a.push(broken).error() == PacketError::Kind::InvalidPayloadLength);
  // Goes on at T, which completes the set if the broken packet changed nothing.
  ASSERT_TRUE(a.push(run(390, 130, T, 3)).ok());
  auto next = a.push(run(0, 1, T + 1, 4));
  ASSERT_TRUE(next.ok() && next.value().has_value());
}

TEST(Hlz4, DecodesLikeTheHradItWraps) {
  Assembly plain, packed;
  for (std::uint16_t i = 0; i < 4; ++i) {
    HradPacket p = run(130 * i, 130, T, i);
    p.trailer = HradTrailer{};
    // There is no map in the settings, so each point reads transmitter 0 and must come out as 33.
    p.trailer->transmitters[0] = 33;
    ASSERT_TRUE(plain.push(p).ok());
    ASSERT_TRUE(packed.push(testing::hlz4(p.build())).ok());
  }
  auto a = plain.push(run(0, 1, T + 1, 4));
  auto b = packed.push(testing::hlz4(run(0, 1, T + 1, 4).build()));
  ASSERT_TRUE(a.ok() && a.value().has_value());
  // The check also fails for a good result without a batch, and then there is no error to report.
  ASSERT_TRUE(b.ok() && b.value().has_value()) << (b.ok() ? "" : report(b.error()));
  const auto& pa = (*a.value())->points;
  const auto& pb = (*b.value())->points;
  ASSERT_EQ(pa.size(), pb.size());
  for (std::size_t i = 0; i < pa.size(); ++i) {
    ASSERT_EQ(pa[i].range, pb[i].range);
    ASSERT_EQ(pa[i].tx_value, 33);
    ASSERT_EQ(pb[i].tx_value, 33);
  }
}

TEST(Hlz4, RejectsBadWrappers) {
  Bytes content = run(0, 120, T, 1).build();  // 984 bytes
  // Padded with zeros to a round 1000 bytes, so that a stated length of 1001 is one too many.
  content.resize(1000, 0);
  Bytes not_hrad = content;
  not_hrad[0] = 'X';
  // A 6-byte header, then five bytes that do not make a complete LZ4 block.
  Bytes garbage = {'H', 'L', 'Z', '4', 0x10, 0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF};
  // 70'000 bytes are more than the two length bytes after HLZ4 can state. The wrapper states 0,
  // and the failure must come from decompression.
  Bytes huge(70'000, 0);
  Bytes too_big = testing::hlz4(huge, 0);
  const struct {
    const char* what;
    Bytes bytes;
    const char* report;
  } cases[] = {
      {"length says 1001 for 1000", testing::hlz4(content, 1001),
       "payload is not long enough for the expected point count"},
      {"only the 6-byte header", {'H', 'L', 'Z', '4', 0, 0}, "lz4 decompression failed: the LZ4 block is empty"},
      {"5 bytes", {'H', 'L', 'Z', '4', 0}, "packet is not long enough for the expected header"},
      {"content not HRAD", testing::hlz4(not_hrad), "packet signature is not expected"},
      {"content under 24 bytes", testing::hlz4(Bytes{'H', 'R', 'A', 'D', 1, 2, 3}),
       "packet is not long enough for the expected header"},
  };
  for (const auto& c : cases) {
    HradAssembler assembler;
    auto result = assembler.push(c.bytes, ORIGIN, nullptr);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(report(result.error()), c.report) << c.what;
  }
  // Checked by kind and message without the cause, whose text is not fixed here.
  for (const Bytes* bytes : {&garbage, &too_big}) {
    HradAssembler assembler;
    auto result = assembler.push(*bytes, ORIGIN, nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error() == ParserError::Kind::DecompressionError) << report(result.error());
    EXPECT_EQ(result.error().message(), "lz4 decompression failed");
  }
}


// The slot writes as first defined, one field at a time, over plain arrays:
// the reference for the decoder's whole-record writes.
struct SetModel {
  std::vector<RawPoint> points;
  // One flag per slot, so that a slot written twice counts once.
  std::vector<std::uint8_t> filled;
  std::size_t count = 0;

  void fill(const HradView& view, const std::vector<std::uint16_t>* map, std::optional<std::uint16_t> delta) {
    const auto kind_flags = test::hrad_kind_flags();
    bool column = false;
    // hrad_base_flags also sets column, which chooses the half of the map that the lookup below
    // uses.
    const std::uint16_t base = hrad_base_flags(view, column);
    const std::size_t first = view.first_channel;
    const std::size_t end = first + view.point_count;
    if (end > points.size()) {
      points.resize(end);
      filled.resize(end, 0);
    }
    for (std::size_t slot = first; slot < end; ++slot) {
      // A point takes 8 bytes: range in 0 to 3, intensity in 4 and 5, kind in 7. Byte 6 is not
      // read.
      const std::uint8_t* src = view.points.data() + 8 * (slot - first);
      RawPoint& p = points[slot];
      // The encoder has 24 bits, so the product reaches 16777215 × 180 = 3019898700, over the
      // signed 32-bit range but within the unsigned one.
      p.raw_x = static_cast<std::int32_t>((view.encoder * 180u) >> 12);
      p.range = src[0] | (src[1] << 8) | (src[2] << 16) | (std::uint32_t{src[3]} << 24);
      p.intensity = static_cast<std::uint16_t>(src[4] | (src[5] << 8));
      p.flags = static_cast<std::uint16_t>(base | kind_flags[src[7]]);
      p.channel_id = static_cast<std::uint16_t>(slot);
      // Without a trailer the slot keeps the tx_value that an earlier packet gave it. The
      // decoder's whole-record write has to preserve this where packets overlap.
      if (!view.trailer.empty()) {
        // The lookup index wraps at 65536: slot 65100 in the second column gives 65620, which
        // becomes 84.
        const std::size_t c = (slot + (column ? 520 : 0)) & 0xFFFF;
        // Transmitter 0 stands in when there is no map, the map is too short or its entry is 40 or
        // more. In the trailer the values start after 4 bytes.
        const std::size_t t = map && c < map->size() && (*map)[c] < 40 ? (*map)[c] : 0;
        p.tx_value = view.trailer[4 + t];
      }
      // Adds 1 when the slot was empty and 0 when it was already filled.
      count += filled[slot] ^ 1u;
      filled[slot] = 1;
    }
    // This also runs for an empty packet whose first channel is inside the set, such as 519 of
    // 520. At first 700 the set has grown to 700 slots, so there is none to write. Without a delta
    // the slot is reset to 0.
    if (first < points.size()) points[first].relative_timestamp = delta.value_or(0);
  }
};

TEST(Hrad, SlotsMatchTheFieldByFieldFillOverRandomPackets) {
  std::mt19937 rng(4242);
  auto below = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  for (int round = 0; round < 300; ++round) {
    RawPointSet set;
    SetModel model;
    // Both sizes a set can open with in these tests. The model is sized by hand, because its fill
    // does nothing but grow.
    const std::size_t size = below(2) ? 520 : 1560;
    set.open(size);
    model.points.resize(size);
    model.filled.resize(size, 0);
    // Maps shorter and longer than the channels, with entries past the 40 transmitters.
    std::optional<std::vector<std::uint16_t>> map;
    if (below(4) != 0) {
      // 600 entries cover the first column and end inside the second, while 0 and 10 leave nearly
      // every lookup to the fallback.
      map.emplace(std::vector<std::size_t>{0, 10, 600, 1100, 2100}[below(5)]);
      for (auto& m : *map) m = static_cast<std::uint16_t>(below(48));
    }
    for (int k = 0; k < 10; ++k) {
      // Runs that tile the set, overlap earlier ones, or reach past its end.
      HradPacket packet;
      packet.first_channel = static_cast<std::uint16_t>(below(3) == 0 ? below(1800) : 130 * below(12));
      // Starts near 65535 so that the packet can grow the set past 65536 slots and wrap its
      // channel ids.
      if (below(40) == 0) packet.first_channel = static_cast<std::uint16_t>(65535 - below(200));
      packet.encoder = below(1u << 24);
      packet.parity_byte = static_cast<std::uint8_t>(below(256));
      const std::uint32_t count = below(8) == 0 ? below(400) : 130;
      for (std::uint32_t i = 0; i < count; ++i) {
        packet.points.push_back({below(0xFFFFFFFFu), static_cast<std::uint16_t>(below(65536)), static_cast<std::uint8_t>(below(12))});
      }
      if (below(4) != 0) {
        packet.trailer = HradTrailer{};
        for (auto& t : packet.trailer->transmitters) t = static_cast<std::uint8_t>(below(256));
        packet.trailer->selector = static_cast<std::uint8_t>(below(2));
      }
      Bytes bytes = packet.build();
      // Puts noise into the byte of each point that the decoder must ignore. The points start
      // after the 24-byte header.
      for (std::uint32_t i = 0; i < count; ++i) bytes[24 + 8 * i + 6] = static_cast<std::uint8_t>(below(256));
      const auto view = parse_hrad(bytes);
      ASSERT_TRUE(view.ok());
      const std::optional<std::uint16_t> delta =
          below(2) ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(below(65536))) : std::nullopt;
      const std::vector<std::uint16_t>* m = map ? &*map : nullptr;
      // The set and the model live through ten packets, so values kept from overlapped ones are
      // compared too.
      fill_raw_points(view.value(), set, m, delta);
      model.fill(view.value(), m, delta);
      // The size comes first, since the memory comparison reads that many records from both sides.
      ASSERT_EQ(set.size(), model.points.size()) << "round " << round << " packet " << k;
      ASSERT_EQ(set.filled(), model.count) << "round " << round << " packet " << k;
      ASSERT_EQ(std::memcmp(set.points().data(), model.points.data(), set.size() * sizeof(RawPoint)), 0)
          << "round " << round << " packet " << k;
    }
  }
}

// The assembler's sets start from recycled storage that holds whatever the
// last batch left in it: the sets it emits must still be what the field-by-
// field fill gives from zeros.
TEST(HradAssembler, EmittedSetsMatchTheFieldByFieldFillWhateverTheirStorageHeld) {
  std::mt19937 rng(777);
  auto below = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  auto dirty_pool = [] {
    std::vector<std::shared_ptr<RawPoints>> held;
    // Holding the four batches together keeps them distinct. They are released with different
    // patterns in them when the lambda returns.
    for (int k = 0; k < 4; ++k) {
      held.push_back(pool::take_batch<RawPoints>(520));
      std::memset(static_cast<void*>(held.back()->points.data()), 0xA5 + k, 520 * sizeof(RawPoint));
    }
  };
  HradAssembler assembler;
  hrad::Config settings;
  // 1040 is 2 × 520, one entry for each channel in both columns.
  settings.rx_to_tx_map.emplace(1040);
  for (auto& m : *settings.rx_to_tx_map) m = static_cast<std::uint16_t>(below(48));
  std::int64_t previous = 0;
  // What the set last completed should look like. It is needed one set later, because the
  // assembler emits a set when the next one starts.
  SetModel model;
  std::size_t emitted = 0;
  for (int set = 0; set < 60; ++set) {
    // Consecutive timestamps are 501 to 1499 apart, so they rise strictly and the delta is not cut
    // off.
    const std::int64_t timestamp = 1'000'000 + 1000 * set + below(500);
    // Four packets that cover the set in any order, and overlapping ones among them.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> runs{{0, 130}, {130, 130}, {260, 130}, {390, 130}};
    for (std::uint32_t extra = below(4); extra > 0; --extra) {
      const auto count = static_cast<std::uint16_t>(1 + below(200));
      // The largest start is 520 - count, so the extra packet ends at slot 519 at the latest and
      // the set does not grow.
      runs.push_back({static_cast<std::uint16_t>(below(520 - count + 1)), count});
    }
    std::shuffle(runs.begin(), runs.end(), rng);
    if (set % 3 == 0) dirty_pool();
    SetModel next;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      HradPacket packet;
      packet.timestamp = static_cast<std::uint64_t>(timestamp);
      packet.first_channel = runs[r].first;
      packet.encoder = below(1u << 24);
      packet.parity_byte = static_cast<std::uint8_t>(below(2));
      for (std::uint16_t i = 0; i < runs[r].second; ++i) {
        packet.points.push_back({below(0xFFFFFFFFu), static_cast<std::uint16_t>(below(65536)),
                                 static_cast<std::uint8_t>(below(3) == 0 ? below(256) : below(12))});
      }
      if (below(4) != 0) {
        packet.trailer = HradTrailer{};
        for (auto& t : packet.trailer->transmitters) t = static_cast<std::uint8_t>(below(256));
        packet.trailer->selector = static_cast<std::uint8_t>(below(2));
      }
      const Bytes bytes = packet.build();
      auto result = assembler.push(bytes, ORIGIN, &settings);
      ASSERT_TRUE(result.ok()) << report(result.error());
      // Later packets of a set share its timestamp and have delta 0. The first one has the
      // distance from the set before, and the very first packet has none.
      const std::optional<std::uint16_t> delta =
          r > 0 ? std::optional<std::uint16_t>(0)
          : set > 0 ? std::optional<std::uint16_t>(clamped_time_delta(timestamp, previous))
                    : std::nullopt;
      // The model starts with no slots and reaches 520 once the run ending at channel 519 has
      // come.
      next.fill(parse_hrad(bytes).value(), &*settings.rx_to_tx_map, delta);
      if (r == 0 && set > 0) {
        // The first packet of a set gives the one before.
        ASSERT_TRUE(result.value().has_value()) << "set " << set;
        const RawPoints& batch = **result.value();
        ASSERT_EQ(batch.points.size(), model.points.size());
        ASSERT_EQ(std::memcmp(batch.points.data(), model.points.data(), 520 * sizeof(RawPoint)), 0) << "set " << set - 1;
        ++emitted;
      } else {
        ASSERT_FALSE(result.value().has_value());
      }
    }
    model = std::move(next);
    previous = timestamp;
  }
  // The 60th set is never followed by another timestamp, so it stays open.
  EXPECT_EQ(emitted, 59u);
}

}  // namespace
}  // namespace orvane::packet
