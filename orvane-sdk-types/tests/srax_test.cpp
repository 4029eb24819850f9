/*
 * Tests the SRAX parser against packets built from named values. The first test pins the unpacking
 * of each field, including the range word that carries both range and intensity. The second pairs
 * malformed packets with their exact error text and accepts a packet without points. The last
 * decodes seeded random packets of several sizes and compares each point, byte for byte, with a
 * plain model written in the test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <orvane/packet/srax.hpp>
#include <packet_builders.hpp>

namespace orvane::packet {
namespace {

using testing::SraxPacket;

constexpr PacketOrigin ORIGIN{12, 34};

TEST(Srax, ConvertsEachPointField) {
  SraxPacket packet;
  packet.timestamp = 0x1122334455667788ull;
  packet.points = {
      {-1, -32768, (0x123u << 20) | 0x45678u, 7, 0xFF, 0xA5, 200},
      {32767, 5, 0xFFFFFFFFu, 255, 0x40, 0, 0},
  };
  auto result = parse_srax(packet.build(), ORIGIN);
  ASSERT_TRUE(result.ok()) << report(result.error());
  const RawPoints& batch = *result.value();
  ASSERT_EQ(batch.points.size(), 2u);
  const RawPoint& a = batch.points[0];
  EXPECT_EQ(a.raw_x, -1);
  EXPECT_EQ(a.raw_z, -32768);
  // The range word is 0x12345678: its top 12 bits are the intensity 0x123, and its low 20 bits are
  // the range 0x45678. The second point has every bit set, which checks that neither field spills
  // into the other.
  EXPECT_EQ(a.intensity, 0x123);
  EXPECT_EQ(a.range, 0x45678u);
  EXPECT_EQ(a.channel_id, 7);
  // The transmitter byte 0xFF is masked to its low six bits, giving 63. The second point's 0x40
  // has just bit 6 set and gives 0.
  EXPECT_EQ(a.tx_value, 63);
  EXPECT_EQ(a.flags, 0xA5);
  EXPECT_EQ(a.relative_timestamp, 200);
  const RawPoint& b = batch.points[1];
  EXPECT_EQ(b.raw_x, 32767);
  EXPECT_EQ(b.intensity, 0xFFF);
  EXPECT_EQ(b.range, 0xFFFFFu);
  EXPECT_EQ(b.tx_value, 0) << "bits 6 and 7 of the transmitter byte are not read";
  EXPECT_EQ(batch.timestamp, 0x1122334455667788);
  // The id stays 0, so has_sequence_id is what tells a reader that the batch carries none.
  EXPECT_EQ(batch.sequence_id, 0u);
  EXPECT_FALSE(batch.has_sequence_id);
  EXPECT_EQ(batch.handle, ORIGIN.handle);
  EXPECT_EQ(batch.receive_time, ORIGIN.receive_time);
}

TEST(Srax, RejectsInconsistentPackets) {
  SraxPacket three;
  three.points.resize(3);
  testing::Bytes short_payload = three.build();
  // Three points of 12 bytes need 36, so this is one byte short.
  short_payload.resize(54 + 35);
  // Just the size byte in the header changes, since the builder's stride stays 12. The packet has
  // no points, so the size must be checked even when the count is 0.
  SraxPacket ten_byte_points;
  ten_byte_points.point_size = 10;
  testing::Bytes signature = SraxPacket{}.build();
  signature[3] = 'Y';
  const struct {
    const char* what;
    testing::Bytes bytes;
    const char* message;
  } cases[] = {
      {"53 bytes", testing::Bytes(53, 0), "packet is not long enough for the expected header"},
      {"signature", signature, "packet signature is not expected"},
      {"point size 10", ten_byte_points.build(), "point size is not expected"},
      {"3 points in 35 bytes", short_payload, "payload is not long enough for the expected point count"},
  };
  for (const auto& c : cases) {
    auto result = parse_srax(c.bytes, ORIGIN);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(report(result.error()), c.message) << c.what;
  }
  // A packet of 54 header bytes and no points is valid and gives an empty batch.
  auto empty = parse_srax(SraxPacket{}.build(), ORIGIN);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value()->points.empty());
}


TEST(Srax, PointsMatchTheFieldByFieldDecodeOverRandomPackets) {
  // Odd and even counts: the decoder takes points two at a time and the last
  // one alone.
  std::mt19937 rng(777);
  // Draws from 0 to n - 1, both included, so n must be at least 1.
  auto below = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  for (std::uint32_t count : {0u, 1u, 2u, 3u, 7u, 120u, 121u, 400u, 1000u}) {
    SraxPacket packet;
    for (std::uint32_t i = 0; i < count; ++i) {
      // The values are drawn in field order, because a braced list is evaluated left to right. The
      // fixed seed then yields the same packets on each run with the same library.
      packet.points.push_back({static_cast<std::int16_t>(below(65536)), static_cast<std::int16_t>(below(65536)),
                               below(0xFFFFFFFFu) | (below(2) << 31), static_cast<std::uint8_t>(below(256)),
                               static_cast<std::uint8_t>(below(256)), static_cast<std::uint8_t>(below(256)),
                               static_cast<std::uint8_t>(below(256))});
    }
    auto result = parse_srax(packet.build(), ORIGIN);
    ASSERT_TRUE(result.ok()) << count;
    const auto& points = result.value()->points;
    ASSERT_EQ(points.size(), count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto& in = packet.points[i];
      RawPoint expected;
      // Clearing the whole object, and not just the named fields, gives its unused bytes a known
      // value. Without it the byte comparison below would read indeterminate bytes.
      std::memset(static_cast<void*>(&expected), 0, sizeof expected);
      expected.raw_x = in.x;
      expected.raw_z = in.z;
      // The model splits the word with a mask and a shift, one point at a time, independently of
      // how the decoder pairs its points.
      expected.range = in.range_word & 0xFFFFF;
      expected.intensity = static_cast<std::uint16_t>(in.range_word >> 20);
      expected.relative_timestamp = in.time;
      expected.flags = in.flags;
      expected.channel_id = in.channel;
      expected.tx_value = in.tx_byte & 0x3F;
      // Byte for byte, the unused last two included.
      ASSERT_EQ(std::memcmp(&points[i], &expected, sizeof(RawPoint)), 0) << "point " << i << " of " << count;
    }
  }
}

}  // namespace
}  // namespace orvane::packet
