#include <gtest/gtest.h>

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
  EXPECT_EQ(a.intensity, 0x123);
  EXPECT_EQ(a.range, 0x45678u);
  EXPECT_EQ(a.channel_id, 7);
  EXPECT_EQ(a.tx_value, 63);
  EXPECT_EQ(a.flags, 0xA5);
  EXPECT_EQ(a.relative_timestamp, 200);
  const RawPoint& b = batch.points[1];
  EXPECT_EQ(b.raw_x, 32767);
  EXPECT_EQ(b.intensity, 0xFFF);
  EXPECT_EQ(b.range, 0xFFFFFu);
  EXPECT_EQ(b.tx_value, 0) << "bits 6 and 7 of the transmitter byte are not read";
  EXPECT_EQ(batch.timestamp, 0x1122334455667788);
  EXPECT_EQ(batch.sequence_id, 0u);
  EXPECT_FALSE(batch.has_sequence_id);
  EXPECT_EQ(batch.handle, ORIGIN.handle);
  EXPECT_EQ(batch.receive_time, ORIGIN.receive_time);
}

TEST(Srax, RejectsInconsistentPackets) {
  SraxPacket three;
  three.points.resize(3);
  testing::Bytes short_payload = three.build();
  short_payload.resize(54 + 35);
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
  auto empty = parse_srax(SraxPacket{}.build(), ORIGIN);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value()->points.empty());
}

}  // namespace
}  // namespace orvane::packet
