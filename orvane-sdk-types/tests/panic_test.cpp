/*
 * Parses panic packets made by `PanicPacket` and checks which bytes reach the `PanicMessage`,
 * which ones are ignored, and which packets are refused with which message.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <orvane/packet/panic.hpp>
#include <packet_builders.hpp>

namespace orvane::packet {
namespace {

using testing::PanicPacket;

constexpr PacketOrigin ORIGIN{0xAABBCCDD00112233ull, -7};

TEST(Panic, FillsTheRecord) {
  PanicPacket packet;
  packet.u32_4 = 0x01020304;
  packet.bytes_12 = {1, 2, 3, 4, 5, 6, 7, 8};
  packet.u64_20 = 0x1112131415161718ull;
  auto result = parse_panic(packet.build(), ORIGIN);
  ASSERT_TRUE(result.ok());
  const PanicMessage& m = *result.value();
  // The origin's handle is stored twice, here and in `handle`, and both must agree.
  EXPECT_EQ(m.sensor_handle, ORIGIN.handle);
  EXPECT_EQ(m.header_u32_4, 0x01020304u);
  EXPECT_EQ(m.header_bytes_12, packet.bytes_12);
  EXPECT_EQ(m.reserved_20, 0u);
  EXPECT_EQ(m.header_u64_20, 0x1112131415161718ull);
  EXPECT_EQ(m.handle, ORIGIN.handle);
  // The negative receive time must come through with its sign.
  EXPECT_EQ(m.receive_time, -7);
}

TEST(Panic, UnreadBytesDoNotInfluenceTheRecord) {
  PanicPacket a, b;
  // These bytes and the greater length are the only differences between the packets.
  b.bytes_8 = {9, 9, 9, 9};
  b.bytes_28 = {1, 2, 3, 4, 5, 6, 7, 8};
  b.length = 80;
  auto ra = parse_panic(a.build(), ORIGIN);
  auto rb = parse_panic(b.build(), ORIGIN);
  ASSERT_TRUE(ra.ok() && rb.ok());
  // Compares the whole object, padding included, so a record must have no undefined bytes. Both
  // results are still held here, which keeps the records apart.
  EXPECT_EQ(std::memcmp(ra.value().get(), rb.value().get(), sizeof(PanicMessage)), 0);
}

TEST(Panic, RejectsShortOrForeignPackets) {
  const struct {
    PanicPacket packet;
    // The message depends on how much is missing: 11 bytes fail the header check, while 35 pass it
    // and fail the later one.
    const char* message;
  } cases[] = {
      {{.length = 11}, "packet is not long enough for the expected header"},
      {{.length = 35}, "payload is not long enough for the expected point count"},
      {{.signature = "PANC"}, "packet signature is not expected"},
  };
  for (const auto& c : cases) {
    auto result = parse_panic(c.packet.build(), ORIGIN);
    ASSERT_FALSE(result.ok()) << c.message;
    EXPECT_EQ(report(result.error()), c.message);
  }
}

}  // namespace
}  // namespace orvane::packet
