/*
 * Checks how parse_zenth_v7 turns a built packet into a batch of raw points, and which error it
 * gives for a packet it refuses. Each test sets fields on a ZenthV7Packet, builds it and parses it
 * with ORIGIN, a SequenceTable and optional settings, whose intensity mode decides how a record
 * becomes points. Tests of a single packet's content go through decode, which starts from an empty
 * table; those on time deltas and sequence gaps parse two packets against one table, since both
 * results depend on the packet before.
 */
#include <gtest/gtest.h>

#include <orvane/packet/zenth.hpp>
#include <packet_builders.hpp>

namespace orvane::packet {
namespace {

using testing::ZenthV7Packet;
using zenth::IntensityMode;

constexpr PacketOrigin ORIGIN{77, 5'000};

stdv::Config mode(IntensityMode m) {
  stdv::Config c;
  c.intensity_mode = m;
  return c;
}

// A failed parse fails the test with the error's text and gives null, so callers assert the batch
// before reading it.
SharedRawPoints decode(const ZenthV7Packet& packet, const stdv::Config* settings = nullptr) {
  SequenceTable sequences;
  auto result = parse_zenth_v7(packet.build(), ORIGIN, sequences, settings);
  EXPECT_TRUE(result.ok()) << report(result.error());
  return result.ok() ? result.value() : nullptr;
}

TEST(ZenthV7, RejectsPacketsInCheckOrder) {
  // 23 is one byte short of the header and 3711 one short of the whole packet. The last case pins
  // the order: 24 bytes are also too few for the payload, yet the point version is the error
  // given, so it is checked first.
  const struct {
    std::size_t length;
    std::uint8_t header_version, point_version;
    PacketError::Kind error;
  } cases[] = {
      {23, 3, 7, PacketError::Kind::InvalidHeaderLength},
      {3711, 3, 7, PacketError::Kind::InvalidPayloadLength},
      {3712, 2, 7, PacketError::Kind::UnexpectedHeaderVersion},
      {3712, 3, 8, PacketError::Kind::UnexpectedPointVersion},
      {24, 3, 5, PacketError::Kind::UnexpectedPointVersion},
  };
  for (const auto& c : cases) {
    ZenthV7Packet packet;
    packet.length = c.length;
    packet.header_version = c.header_version;
    packet.point_version = c.point_version;
    SequenceTable sequences;
    auto result = parse_zenth_v7(packet.build(), ORIGIN, sequences, nullptr);
    ASSERT_FALSE(result.ok()) << c.length;
    EXPECT_TRUE(result.error() == c.error) << c.length << ": " << report(result.error());
    // A refused packet must leave no entry for later packets to be compared with.
    EXPECT_EQ(sequences.size(), 0u);
  }
}

TEST(ZenthV7, ParityWordGivesFrameAndColumnFlags) {
  // Bit 31 gives 0x0004, and 0x0008 is set when bits 31 and 30 are equal: 0x80000000 gives 0x0004
  // alone, 0x40000000 gives nothing. The last case shows that the lower 30 bits have no effect.
  const struct {
    std::uint32_t parity;
    std::uint16_t flags;
  } cases[] = {{0xC0000000u, 0x000C}, {0x80000000u, 0x0004}, {0x40000000u, 0x0000}, {0x00000000u, 0x0008},
               {0x3FFFFFFFu, 0x0008}};
  // Tof keeps ALT_INTENSITY out of the flags, which are compared whole below.
  const stdv::Config tof = mode(IntensityMode::Tof);
  for (const auto& c : cases) {
    ZenthV7Packet packet;
    packet.parity_word = c.parity;
    auto batch = decode(packet, &tof);
    ASSERT_TRUE(batch);
    for (const RawPoint& p : batch->points) ASSERT_EQ(p.flags, c.flags) << std::hex << c.parity;
  }
}

TEST(ZenthV7, TofReadsTheReturnWord) {
  ZenthV7Packet packet;
  packet.encoder_word = 0xFFF12345u;
  // The return word has its low 13 bits set: the low ten give intensity 0x3FF, bit 10 gives flag
  // 0x0001, bit 11 0x0100 and bit 12 0x0002. Records 4 to 6 set these three bits one at a time.
  packet.records[3] = {4321, 0x1FFF, 9, 8, 7};
  packet.records[4] = {5, (1u << 10), 0, 0, 0};
  packet.records[5] = {6, (1u << 12) | 17, 0, 0, 0};
  packet.records[6] = {7, (1u << 11), 0, 0, 0};
  const stdv::Config tof = mode(IntensityMode::Tof);
  auto batch = decode(packet, &tof);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->points.size(), 520u);
  const RawPoint& p = batch->points[3];
  EXPECT_EQ(p.raw_x, 0x12345);
  EXPECT_EQ(p.raw_z, 0);
  EXPECT_EQ(p.range, 4321u);
  EXPECT_EQ(p.intensity, 0x3FF);
  EXPECT_EQ(p.flags, 0x0103 | 0x0008);
  EXPECT_EQ(p.channel_id, 3);
  EXPECT_EQ(p.tx_value, 0);
  EXPECT_EQ(batch->points[4].flags, 0x0001 | 0x0008);
  EXPECT_EQ(batch->points[5].flags, 0x0002 | 0x0008);
  EXPECT_EQ(batch->points[5].intensity, 17);
  EXPECT_EQ(batch->points[6].flags, 0x0100 | 0x0008);
}

TEST(ZenthV7, AmbientIsTheDefaultWithoutSettings) {
  ZenthV7Packet packet;
  packet.records[0] = {100, 0x03FF, 11, 22, 33};
  packet.records[519] = {200, 0, 44, 55, 66};
  const stdv::Config ambient = mode(IntensityMode::Ambient);
  const stdv::Config unset;
  // Null settings, a config with its mode left alone and an explicit Ambient must act alike. The
  // cast gives the list one element type.
  for (const stdv::Config* settings : {static_cast<const stdv::Config*>(nullptr), &unset, &ambient}) {
    auto batch = decode(packet, settings);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->points.size(), 520u);
    EXPECT_EQ(batch->points[0].intensity, 11);
    EXPECT_EQ(batch->points[519].intensity, 44);
    EXPECT_EQ(batch->points[519].channel_id, 519);
    for (const RawPoint& p : batch->points) ASSERT_TRUE(p.flags & flag::ALT_INTENSITY);
  }
}

TEST(ZenthV7, AmbientX3GivesThreePointsPerRecord) {
  ZenthV7Packet packet;
  packet.records[0] = {100, 1u << 10, 11, 22, 33};
  packet.records[519] = {200, 0, 44, 55, 66};
  const stdv::Config x3 = mode(IntensityMode::AmbientX3);
  auto batch = decode(packet, &x3);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->points.size(), 1560u);
  // Points lie record by record, while the channel steps by 520 within a record: index 3 * 519 + 1
  // = 1558 has channel 519 + 520 = 1039.
  const struct {
    std::size_t index;
    std::uint16_t channel, intensity;
    std::uint32_t range;
  } cases[] = {{0, 0, 11, 100}, {1, 520, 22, 100}, {2, 1040, 33, 100},
               {1557, 519, 44, 200}, {1558, 1039, 55, 200}, {1559, 1559, 66, 200}};
  for (const auto& c : cases) {
    const RawPoint& p = batch->points[c.index];
    EXPECT_EQ(p.channel_id, c.channel) << c.index;
    EXPECT_EQ(p.intensity, c.intensity) << c.index;
    EXPECT_EQ(p.range, c.range) << c.index;
  }
  EXPECT_EQ(batch->points[1].flags, batch->points[0].flags) << "the three points share the record's flags";
}

TEST(ZenthV7, TimeDeltaGoesToTheFirstPointOnly) {
  // The delta must fit 16 bits: 70'000 stops at 65535, and a step back gives 0, where plain
  // narrowing of -5 would give 65531.
  const struct {
    std::int64_t step;
    std::uint16_t delta;
  } cases[] = {{100, 100}, {70'000, 65535}, {0, 0}, {-5, 0}, {-65536 * 3, 0}};
  for (const auto& c : cases) {
    SequenceTable sequences;
    ZenthV7Packet packet;
    packet.timestamp = 1'000'000;
    packet.sequence_id = 1;
    auto first = parse_zenth_v7(packet.build(), ORIGIN, sequences, nullptr);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value()->points[0].relative_timestamp, 0);
    packet.timestamp = static_cast<std::uint64_t>(1'000'000 + c.step);
    packet.sequence_id = 2;
    auto second = parse_zenth_v7(packet.build(), ORIGIN, sequences, nullptr);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value()->points[0].relative_timestamp, c.delta) << c.step;
    for (std::size_t i = 1; i < second.value()->points.size(); ++i) {
      ASSERT_EQ(second.value()->points[i].relative_timestamp, 0);
    }
  }
}

TEST(ZenthV7, SequenceGapIsReportedAndThePacketStillDecoded) {
  SequenceTable sequences;
  ZenthV7Packet packet;
  packet.timestamp = 10;
  packet.sequence_id = 7;
  ASSERT_TRUE(parse_zenth_v7(packet.build(), ORIGIN, sequences, nullptr).ok());
  // Skipping id 8 is no parse error: the gap waits in the table until take_gap.
  packet.sequence_id = 9;
  auto result = parse_zenth_v7(packet.build(), ORIGIN, sequences, nullptr);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(sequences.take_gap(), (SequenceGap{7, 9}));
  EXPECT_EQ(result.value()->sequence_id, 9u);
  EXPECT_TRUE(result.value()->has_sequence_id);
  EXPECT_EQ(result.value()->timestamp, 10);
  EXPECT_EQ(result.value()->handle, ORIGIN.handle);
  EXPECT_EQ(result.value()->receive_time, ORIGIN.receive_time);
}

}  // namespace
}  // namespace orvane::packet
