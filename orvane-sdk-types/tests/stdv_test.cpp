/*
 * Covers layout selection for STDV packets and the decoding of the standard layout into points.
 * Most tests build a packet, sometimes alter its bytes, and parse it with a sequence table that
 * outlives the call. The results are compared with hand-computed points, with the reflectivity
 * curve, or with an expected error. The sequence table is the state carried between packets, so
 * the tests also check that rejected packets leave it untouched and that gaps surface after
 * accepted ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include <orvane/packet/stdv.hpp>
#include <packet_builders.hpp>

namespace orvane::packet {
namespace {

using testing::StdvPacket;
using testing::StdvPoint;

constexpr PacketOrigin ORIGIN{0xC0A80001C0A8000Aull, 1'700'000'000'000'000};

// With header version 3 the point version picks between the two Zenth layouts, even when the point
// size is 0. With versions 0 and 2 the size decides: 10 is Standard, and 12 is Ignored, which is a
// successful result and not an error.
TEST(StdvLayout, ChosenByVersionAndSizeBytes) {
  const struct {
    std::uint8_t header_version, point_version, point_size;
    StdvLayout layout;
  } cases[] = {
      {3, 4, 10, StdvLayout::ZenthV4},  {3, 7, 0, StdvLayout::ZenthV7}, {3, 5, 10, StdvLayout::ZenthV7},
      {0, 4, 10, StdvLayout::Standard}, {2, 4, 12, StdvLayout::Ignored}, {0, 0, 12, StdvLayout::Ignored},
  };
  for (const auto& c : cases) {
    StdvPacket packet;
    packet.header_version = c.header_version;
    packet.point_version = c.point_version;
    packet.point_size = c.point_size;
    auto layout = stdv_layout(packet.build());
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(layout.value(), c.layout) << int(c.header_version) << "/" << int(c.point_version);
  }
  // One byte short of the 24-byte header.
  const testing::Bytes short_packet(23, 0);
  EXPECT_TRUE(stdv_layout(short_packet).error() == PacketError::Kind::InvalidHeaderLength);
}

TEST(StdvStandard, ConvertsEachPointField) {
  // Coordinates in 5 mm units become 1/65536 m; signed values truncate toward zero.
  const struct {
    // One unit is 5 mm, or 327.68 steps of 1/65536 m. So 1 gives 327, -1 gives -327 where rounding
    // down would give -328, and y = 65535 gives 21474508. The input lists channel before flags and
    // the output lists flags before channel, so the last two values swap places.
    StdvPoint in;
    Point out;
  } cases[] = {
      {{-1, 0, 1, 0, 0, 0, 0}, {-327, 0, 327, 0, 0, 0, 0}},
      {{1, 65535, -1, 127, 0, 0, 0}, {327, 21474508, -327, 127, 0, 0, 0}},
      {{-32768, 1, -32768, 128, 0, 0, 0}, {-10737418, 327, -10737418, 131, 0, 0, 0}},
      {{32767, 2, 0, 255, 200, 63, 0xA5}, {10737090, 655, 0, 5000, 200, 0xA5, 63}},
      {{0, 0, 0, 162, 1, 1, 1}, {0, 0, 0, 348, 1, 1, 1}},
      {{0, 0, 0, 187, 0, 255, 0xFF}, {0, 0, 0, 711, 0, 0xFF, 255}},
  };
  StdvPacket packet;
  for (const auto& c : cases) packet.points.push_back(c.in);
  SequenceTable sequences;
  auto result = parse_stdv(packet.build(), ORIGIN, sequences);
  ASSERT_TRUE(result.ok()) << report(result.error());
  const Points& points = *result.value();
  ASSERT_EQ(points.points.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Point& got = points.points[i];
    const Point& want = cases[i].out;
    EXPECT_EQ(got.x, want.x) << i;
    EXPECT_EQ(got.y, want.y) << i;
    EXPECT_EQ(got.z, want.z) << i;
    EXPECT_EQ(got.reflectivity, want.reflectivity) << i;
    EXPECT_EQ(got.relative_timestamp, want.relative_timestamp) << i;
    EXPECT_EQ(got.flags, want.flags) << i;
    EXPECT_EQ(got.channel_id, want.channel_id) << i;
  }
}

TEST(StdvStandard, ReflectivityTableEnds) {
  EXPECT_EQ(REFLECTIVITY_TABLE[0], 0);
  EXPECT_EQ(REFLECTIVITY_TABLE[127], 127);
  EXPECT_EQ(REFLECTIVITY_TABLE[128], 131);
  EXPECT_EQ(REFLECTIVITY_TABLE[175], 504);
  EXPECT_EQ(REFLECTIVITY_TABLE[182], 616);
  EXPECT_EQ(REFLECTIVITY_TABLE[255], 5000);
  // The strict rise also fixes the values not named above: whole numbers climbing from 0 at index
  // 0 to 127 at index 127 must each equal their index.
  for (std::size_t i = 1; i < 256; ++i) EXPECT_GT(REFLECTIVITY_TABLE[i], REFLECTIVITY_TABLE[i - 1]) << i;
}

// Every stored value of the upper half binds: each is the rounded curve
// 127 (5000 / 127)^((i - 127) / 128), and four are one above it.
TEST(StdvStandard, ReflectivityTableFollowsItsCurve) {
  for (std::size_t i = 128; i < 256; ++i) {
    // Index 128 gives about 130.7, stored as 131, and index 255 has exponent 1 and gives 5000.
    const double curve = 127.0 * std::pow(5000.0 / 127.0, (static_cast<double>(i) - 127.0) / 128.0);
    // For index 162 the curve rounds to 347 and the table holds 348.
    const bool above = i == 162 || i == 175 || i == 182 || i == 187;
    EXPECT_EQ(REFLECTIVITY_TABLE[i], static_cast<std::uint16_t>(std::lround(curve)) + (above ? 1 : 0)) << i;
  }
}

TEST(StdvStandard, BatchCarriesPacketFieldsEvenWithoutPoints) {
  StdvPacket packet;
  packet.timestamp = 123456789;
  packet.sequence_id = 42;
  const auto bytes = packet.build();
  // The packet is the bare header, so the fields below cannot come from a point.
  ASSERT_EQ(bytes.size(), 24u);
  SequenceTable sequences;
  auto result = parse_stdv(bytes, ORIGIN, sequences);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result.value()->points.empty());
  EXPECT_EQ(result.value()->handle, ORIGIN.handle);
  EXPECT_EQ(result.value()->timestamp, 123456789);
  EXPECT_EQ(result.value()->receive_time, ORIGIN.receive_time);
  EXPECT_EQ(result.value()->sequence_id, 42u);
}

TEST(StdvStandard, HeaderSizePlacesThePoints) {
  const struct {
    std::uint8_t header_size;
    // Header sizes up to 24 place the points at 24; larger ones are used as they are. Size 25 also
    // puts the points at an odd offset, so the decoder cannot rely on alignment.
    std::size_t start;
  } cases[] = {{0, 24}, {12, 24}, {24, 24}, {25, 25}, {40, 40}};
  for (const auto& c : cases) {
    StdvPacket packet;
    packet.header_size = c.header_size;
    // Channel 7 is the one nonzero byte near the end of the point, so reading from a wrong start
    // would give another channel.
    packet.points = {{10, 0, 0, 0, 0, 7, 0}};
    const auto bytes = packet.build();
    // Confirms that the builder placed the point where the case expects it, before the parser is
    // judged by it.
    ASSERT_EQ(bytes.size(), c.start + 10);
    SequenceTable sequences;
    auto result = parse_stdv(bytes, ORIGIN, sequences);
    ASSERT_TRUE(result.ok()) << int(c.header_size);
    EXPECT_EQ(result.value()->points.at(0).channel_id, 7) << int(c.header_size);
  }
}

TEST(StdvStandard, RejectsInconsistentPackets) {
  using Bytes = testing::Bytes;
  const struct {
    const char* what;
    // Bytes 5, 17 and 18 are the header size, the point size and the low byte of the point count.
    // A count of 4 needs 64 bytes where the packet has 54. The last change leaves 39 bytes, one
    // less than the header size it claims.
    std::function<void(Bytes&)> change;  // applied to a valid packet of 3 points
    PacketError::Kind error;
  } cases[] = {
      {"23 bytes", [](Bytes& b) { b.resize(23); }, PacketError::Kind::InvalidHeaderLength},
      {"signature", [](Bytes& b) { b[0] = 'X'; }, PacketError::Kind::UnexpectedSignature},
      {"point size", [](Bytes& b) { b[17] = 12; }, PacketError::Kind::UnexpectedPointSize},
      {"count above the bytes", [](Bytes& b) { b[18] = 4; }, PacketError::Kind::InvalidPayloadLength},
      {"one byte short", [](Bytes& b) { b.pop_back(); }, PacketError::Kind::InvalidPayloadLength},
      {"header size beyond the packet", [](Bytes& b) { b[5] = 40; b.resize(39); },
       PacketError::Kind::InvalidPayloadLength},
  };
  for (const auto& c : cases) {
    StdvPacket packet;
    packet.points.resize(3);
    Bytes bytes = packet.build();
    c.change(bytes);
    SequenceTable sequences;
    auto result = parse_stdv(bytes, ORIGIN, sequences);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_TRUE(result.error() == c.error) << c.what << ": " << report(result.error());
    // The parser must finish its checks before it notes the sequence id. Otherwise a refused
    // packet would create an entry and disturb later gap reports.
    EXPECT_EQ(sequences.size(), 0u) << "a rejected packet leaves the sequence table as it was";
  }
}

TEST(StdvStandard, BytesAfterThePointsAreIgnored) {
  StdvPacket packet;
  packet.points = {{1, 1, 1, 1, 1, 1, 1}};
  auto bytes = packet.build();
  // Seven bytes are less than one point; the announced count, not the packet length, decides how
  // many points are read.
  bytes.resize(bytes.size() + 7, 0xEE);
  SequenceTable sequences;
  auto result = parse_stdv(bytes, ORIGIN, sequences);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value()->points.size(), 1u);
}

TEST(StdvStandard, ReportsSequenceGapsPerSensor) {
  SequenceTable sequences;
  // The table is shared by the calls and the pending gap is taken after each one. These packets
  // have no points, yet their ids are still tracked.
  auto send = [&](std::uint32_t id) {
    StdvPacket packet;
    packet.sequence_id = id;
    EXPECT_TRUE(parse_stdv(packet.build(), ORIGIN, sequences).ok());
    return sequences.take_gap();
  };
  EXPECT_EQ(send(7), std::nullopt);
  EXPECT_EQ(send(8), std::nullopt);
  EXPECT_EQ(send(10), (SequenceGap{8, 10}));
}

TEST(StdvStandard, PointArrayIsReadableAsTheCRecords) {
  StdvPacket packet;
  // Channels 1 to 5 mark the points, so that an error in the stride shows up as a wrong number.
  for (std::uint8_t c = 0; c < 5; ++c) packet.points.push_back({0, 0, 0, 0, 0, static_cast<std::uint8_t>(c + 1), 0});
  SequenceTable sequences;
  auto result = parse_stdv(packet.build(), ORIGIN, sequences);
  ASSERT_TRUE(result.ok());
  const auto& points = result.value()->points;
  // Each record is 20 bytes with the channel in its last two, low byte first. A change in the size
  // or field order of Point breaks this view.
  std::vector<std::uint8_t> c_view(points.size() * 20);
  std::memcpy(c_view.data(), points.data(), c_view.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(c_view[20 * i + 18] | (c_view[20 * i + 19] << 8), static_cast<int>(i + 1));
  }
}

}  // namespace
}  // namespace orvane::packet
