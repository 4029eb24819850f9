/*
 * Builds sensor info packets field by field, parses them with `parse_infz`, and compares the
 * resulting record with the bytes that went in. Most tests pass through `decode`, which turns a
 * failed parse into a null pointer, while the rejection test calls the parser itself to read the
 * error text. The two temperature tests at the end fill a `SensorInfoRecord` by hand and skip the
 * parser. Decoded records come from a reused pool, so one test releases full records first and
 * looks for leftovers in the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <orvane/packet/sensor_info.hpp>
#include <packet_builders.hpp>

namespace orvane::packet {
namespace {

using testing::Bytes;
using testing::InfzPacket;
using testing::Writer;

constexpr PacketOrigin ORIGIN{0x0000000AC0A80164ull, 1'234};

// Values wrap at 256, so a long run repeats: with `from` 7, element 1471 is 1478 mod 256 = 198.
// Expected values for long runs need the same cast to a byte.
Bytes counting(std::size_t n, std::uint8_t from = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

// A failed parse is recorded here without ending the test, and null comes back, so callers assert
// on the pointer before they read through it. The error is only formatted when the expectation
// fails, because a successful result has none to report.
SharedSensorInfo decode(const InfzPacket& packet) {
  auto result = parse_infz(packet.build(), ORIGIN);
  EXPECT_TRUE(result.ok()) << report(result.error());
  return result.ok() ? result.value() : nullptr;
}

TEST(Infz, CopiesTheFixedHeader) {
  InfzPacket packet;
  packet.byte7 = 0x77;
  packet.model = 34;
  packet.serial_number = 0xA1B2C3D4;
  packet.u32_16 = 16;
  packet.u64_20 = 0x2020202020202020ull;
  packet.bytes_28 = {28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43};
  packet.u32_44 = 44;
  packet.u32_48 = 48;
  packet.payload = counting(10, 1);
  auto info = decode(packet);
  ASSERT_TRUE(info);
  const SensorInfoRecord& r = info->info;
  EXPECT_EQ(info->handle, ORIGIN.handle);
  EXPECT_EQ(info->receive_time, ORIGIN.receive_time);
  // 52 fixed header bytes, then the 24-byte body and the 10-byte payload, 86 in all. The body
  // starts at offset 52 and belongs to the header length, but the payload does not.
  EXPECT_EQ(r.packet_size, 52u + 24u + 10u);
  EXPECT_EQ(r.serial_number, 0xA1B2C3D4u);
  EXPECT_EQ(r.handle, ORIGIN.handle);
  EXPECT_EQ(r.header_u64_20, 0x2020202020202020ull);
  EXPECT_EQ(r.header_bytes_28, packet.bytes_28);
  EXPECT_EQ(r.header_u32_44, 44u);
  EXPECT_EQ(r.model, 34);
  EXPECT_EQ(r.header_u32_48, 48u);
  EXPECT_EQ(r.header_u32_16, 16u);
  EXPECT_EQ(r.header_byte_7, 0x77);
  // Derived from the model, not read from the packet: model 34 gives 520 channels. The low byte is
  // kept separately, and 520 = 2 * 256 + 8 leaves 8.
  EXPECT_EQ(r.channel_count, 520);
  EXPECT_EQ(r.channel_count_low, 8);
  EXPECT_EQ(r.body_length, 24);
  EXPECT_EQ(r.payload_length, 10);
  EXPECT_EQ(r.payload[0], 1);
  EXPECT_EQ(r.payload[9], 10);
  // The first byte past the 10 payload bytes must read as zero.
  EXPECT_EQ(r.payload[10], 0);
}

// The body layout depends on version and length. The 16 copied bytes start at body offset 0 for
// version 0, at 4 for a 32-byte version 1 body and at 12 for a 36-byte one. The byte that sets the
// mode flags moves with them, to offset 20, 24 or 32. Models 22 and 24 also take `header_u32_16`
// from the first four body bytes, 100 to 103, which read little-endian as 0x67666564; model 31
// keeps the fixed header's 16.
TEST(Infz, HeaderBodyByVersion) {
  // Body bytes count up from 100, so each copied range is recognisable.
  const struct {
    const char* what;
    std::uint8_t version;
    std::uint16_t model;
    std::size_t body_length;
    std::uint8_t body_bytes_from;
    std::size_t mode_byte;
    std::uint32_t header_u32_16;
    std::uint8_t body_byte_33;
  } cases[] = {
      {"version 0", 0, 34, 24, 100, 20, 16, 0},
      {"version 1, 32 bytes", 1, 34, 32, 104, 24, 16, 0},
      {"version 1, 36 bytes, model 31", 1, 31, 36, 112, 32, 16, 133},
      {"version 1, 36 bytes, model 24", 1, 24, 36, 112, 32, 0x67666564u, 133},
      {"version 1, 36 bytes, model 22", 1, 22, 36, 112, 32, 0x67666564u, 133},
  };
  for (const auto& c : cases) {
    InfzPacket packet;
    packet.version = c.version;
    packet.model = c.model;
    packet.u32_16 = 16;
    packet.body = counting(c.body_length, 100);
    // Overwrites one counted byte with 2, which maps to flags 6. It lies outside the 16 copied
    // bytes in each case, so the range check below still sees an unbroken count.
    packet.body[c.mode_byte] = 2;
    auto info = decode(packet);
    ASSERT_TRUE(info) << c.what;
    const SensorInfoRecord& r = info->info;
    for (std::size_t i = 0; i < 16; ++i) ASSERT_EQ(r.body_bytes[i], c.body_bytes_from + i) << c.what;
    EXPECT_EQ(r.mode_flags, 6u) << c.what;
    EXPECT_EQ(r.header_u32_16, c.header_u32_16) << c.what;
    EXPECT_EQ(r.body_byte_33, c.body_byte_33) << c.what;
    EXPECT_EQ(r.body_length, c.body_length) << c.what;
    EXPECT_EQ(std::memcmp(r.body.data(), packet.body.data(), c.body_length), 0) << c.what;
  }
}

TEST(Infz, ModeFlagsMapping) {
  // The mapping is a lookup, not a copy of bits: 2 becomes 6, and values above 2, tried here with
  // 3 and 255, give no flags.
  const std::pair<std::uint8_t, std::uint32_t> cases[] = {{0, 0}, {1, 1}, {2, 6}, {3, 0}, {255, 0}};
  for (const auto& [byte, flags] : cases) {
    InfzPacket packet;
    packet.body[20] = byte;
    EXPECT_EQ(decode(packet)->info.mode_flags, flags) << int(byte);
  }
}

// Offset 36 of the body has two meanings. With 40 to 43 bytes it holds the float and there is no
// temperature; from 44 bytes on it holds the 16-bit temperature and the float moves to offset 40.
// A 36-byte body has neither, and both fields stay zero.
TEST(Infz, TemperatureAndFloatOfLongVersionOneBodies) {
  const struct {
    std::size_t body_length;
    std::uint16_t temperature;
    float body_float;
  } cases[] = {{36, 0, 0.0f}, {40, 0, 1.5f}, {43, 0, 1.5f}, {44, 29815, -2.25f}, {64, 29815, -2.25f}};
  for (const auto& c : cases) {
    InfzPacket packet;
    packet.version = 1;
    Writer body(c.body_length);
    body.f32(36, 1.5f);  // read as the float for 40..43 bytes
    // Writing 0 at offset 38 clears the upper half of the 1.5f placed there before, so only the
    // temperature remains in those four bytes.
    if (c.body_length >= 44) body.u16(36, 29815).u16(38, 0).f32(40, -2.25f);
    packet.body = body.take();
    // Sets the exact length under test again, since the float at offset 36 reaches past the end of
    // a 36-byte body.
    packet.body.resize(c.body_length);
    auto info = decode(packet);
    ASSERT_TRUE(info) << c.body_length;
    EXPECT_EQ(info->info.temperature, c.temperature) << c.body_length;
    EXPECT_EQ(info->info.body_float, c.body_float) << c.body_length;
  }
}

TEST(Infz, RejectsBadHeaders) {
  // Without `header_length` the builder derives the length itself; passing a value makes the
  // packet state a length that disagrees with its real contents.
  auto make = [](std::uint8_t version, std::size_t body, std::optional<std::uint16_t> header_length = {}) {
    InfzPacket p;
    p.version = version;
    p.body = Bytes(body, 0);
    p.header_length = header_length;
    return p.build();
  };
  Bytes signature = make(0, 24);
  signature[0] = 'i';
  // The 51 zero bytes have a wrong signature too, yet the length error is expected, so the size
  // check must come before the signature check. Version 1 bodies of 33 and 35 bytes are refused
  // although 32 is enough: past 32 bytes, the longer 36-byte layout applies and must be complete.
  // Header length 77 is one more than 52 + 24.
  const struct {
    const char* what;
    Bytes bytes;
    const char* message;
  } cases[] = {
      {"51 bytes", Bytes(51, 0), "packet is not long enough for the expected header"},
      {"signature", signature, "packet signature is not expected"},
      {"L = 51", make(0, 24, 51), "packet is not long enough for the expected header"},
      {"L beyond the packet", make(0, 24, 77), "packet is not long enough for the expected header"},
      {"version 2", make(2, 40), "packet header version is not expected"},
      {"version 31", make(31, 40), "packet header version is not expected"},
      {"version 0, 23-byte body", make(0, 23), "packet is not long enough for the expected header"},
      {"version 1, 31-byte body", make(1, 31), "packet is not long enough for the expected header"},
      {"version 1, 33-byte body", make(1, 33), "packet is not long enough for the expected header"},
      {"version 1, 35-byte body", make(1, 35), "packet is not long enough for the expected header"},
  };
  for (const auto& c : cases) {
    auto result = parse_infz(c.bytes, ORIGIN);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(report(result.error()), c.message) << c.what;
  }
}

TEST(Infz, LongPayloadsAndBodiesAreCut) {
  InfzPacket packet;
  packet.version = 1;
  packet.body = counting(100);
  packet.payload = counting(2000, 7);
  auto info = decode(packet);
  ASSERT_TRUE(info);
  // The length fields keep the packet's own sizes, 2000 and 100, even though the stored bytes are
  // cut. Code that walks the arrays must therefore not use these lengths as its only bound.
  EXPECT_EQ(info->info.payload_length, 2000);
  EXPECT_EQ(info->info.payload[1471], static_cast<std::uint8_t>(7 + 1471));
  EXPECT_EQ(info->info.body_length, 100);
  EXPECT_EQ(info->info.body[63], 63);
}

TEST(Infz, ARecordHoldsNothingOfAnEarlierPacket) {
  // Records of released packets are reused: every byte of the next one's body
  // and payload is its own packet's or zero, as in a record made afresh.
  InfzPacket full;
  full.version = 1;
  full.body = Bytes(100, 0xA5);
  full.payload = Bytes(2000, 0x5A);
  // The sizes include an empty payload, and lengths at and just below 64 body bytes and 1472
  // payload bytes, where a wrongly computed tail to clear would show.
  const struct {
    std::uint8_t version;
    std::size_t body, payload;
  } cases[] = {{1, 44, 0}, {1, 32, 1}, {0, 24, 10}, {1, 64, 1471}, {1, 63, 1472}};
  for (const auto& c : cases) {
    // Each returned pointer is dropped at once, which releases a record filled with 0xA5 and 0x5A
    // for `next` to pick up.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(decode(full));
    InfzPacket next;
    next.version = c.version;
    next.body = counting(c.body, 1);
    next.payload = counting(c.payload, 101);
    const auto info = decode(next);
    ASSERT_TRUE(info) << c.body << "/" << c.payload;
    SensorInfoRecord fresh;
    std::copy(next.body.begin(), next.body.end(), fresh.body.begin());
    std::copy(next.payload.begin(), next.payload.end(), fresh.payload.begin());
    EXPECT_EQ(info->info.body, fresh.body) << c.body << "/" << c.payload;
    EXPECT_EQ(info->info.payload, fresh.payload) << c.body << "/" << c.payload;
  }
}

// A model the parser does not know is no parse error: the packet is accepted and its number kept.
TEST(Infz, UnknownModelHasNoChannelsAndNoTemperatures) {
  InfzPacket packet;
  packet.model = 35;
  auto info = decode(packet);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->info.model, 35);
  EXPECT_EQ(info->info.channel_count, 0);
  EXPECT_TRUE(info->temperatures().empty());
}

TEST(SensorInfoTemperatures, PerModel) {
  // Words in the payload area: record offset o is payload offset o - 128.
  // Word j of each model's run holds 27315 + 100 * (j + 1), that is j + 1 °C;
  // the single `temperature` field holds 29815 (25 °C).
  const struct {
    std::uint16_t model;
    std::size_t first, stride, words;
    std::size_t count;
    std::size_t divisor;  // entry k reads word k / divisor; 0: all read `temperature`
  } cases[] = {
      {22, 332, 2, 16, 64, 4}, {24, 164, 2, 16, 64, 4}, {25, 164, 2, 16, 48, 4}, {28, 164, 2, 16, 64, 4},
      {30, 164, 2, 16, 48, 4}, {31, 254, 4, 64, 64, 1}, {32, 274, 4, 16, 32, 2}, {33, 0, 0, 0, 192, 0},
      {34, 0, 0, 0, 1560, 0},  {36, 0, 0, 0, 1560, 0},  {37, 0, 0, 0, 1560, 0},
  };
  for (const auto& c : cases) {
    InfzPacket packet;
    packet.model = c.model;
    packet.version = 1;
    Writer body(44);
    body.u16(36, 29815);
    packet.body = body.take();
    Writer payload(600);
    for (std::size_t j = 0; j < c.words; ++j) {
      payload.u16(c.first + c.stride * j - 128, static_cast<std::uint16_t>(27315 + 100 * (j + 1)));
    }
    packet.payload = payload.take();
    auto info = decode(packet);
    ASSERT_TRUE(info) << c.model;
    const std::vector<double> t = info->temperatures();
    ASSERT_EQ(t.size(), c.count) << c.model;
    for (std::size_t k = 0; k < t.size(); ++k) {
      const double want = c.divisor ? static_cast<double>(k / c.divisor + 1) : 25.0;
      ASSERT_NEAR(t[k], want, 1e-9) << "model " << c.model << " entry " << k;
    }
  }
}

// A raw zero means no reading and must not come out as -273.15 °C. This holds for the single
// temperature field (model 34) as well as for words in the payload (model 22).
TEST(SensorInfoTemperatures, ZeroWordsAreNotANumber) {
  SensorInfoRecord record;
  record.model = 34;
  record.channel_count = 520;
  const auto t = SensorInfo::temperatures(record);
  ASSERT_EQ(t.size(), 1560u);
  EXPECT_TRUE(std::isnan(t.front()));
  record.model = 22;
  record.channel_count = 64;
  EXPECT_TRUE(std::isnan(SensorInfo::temperatures(record).at(63)));
}

TEST(SensorInfoTemperatures, ChannelCountsBeyondTheWordsAreNotANumber) {
  // Records made elsewhere may claim more channels than the model's words cover.
  SensorInfoRecord record;
  record.model = 24;
  record.channel_count = 65535;
  // Sets the low byte of the 16 words from 164 to 194, making each one 0x0010 and so not zero.
  // With four entries to a word, entry 63 reads the last of them and entry 64 has none left.
  for (std::size_t o = 164; o <= 194; o += 2) record.payload[o - 128] = 0x10;
  const auto t = SensorInfo::temperatures(record);
  ASSERT_EQ(t.size(), 65535u);
  EXPECT_FALSE(std::isnan(t[63]));
  EXPECT_TRUE(std::isnan(t[64]));
}

}  // namespace
}  // namespace orvane::packet
