/*
 * Decodes Zenth version 4 packets and checks the raw points that come out. The tests start from a
 * built packet and alter single fields, then follow them through length and version checks, choice
 * of return and intensity, flags, transmitter lookup and the ghost test. Optional settings steer
 * those later steps, and a null pointer stands for having none. A sequence table carries state
 * from packet to packet, so most tests use a fresh one through `decode`, and the last keeps one
 * across two packets.
 */
#include <gtest/gtest.h>

#include <numeric>

#include <orvane/packet/zenth.hpp>
#include <packet_builders.hpp>

namespace orvane::packet {
namespace {

using testing::ZenthV4Packet;
using testing::ZenthV4Record;
using zenth::ReturnMode;

// The handle has its top bit set, so passing it through a signed or narrower type would risk
// changing it.
constexpr PacketOrigin ORIGIN{0x8000000000000001ull, 99};

Result<SharedRawPoints, ParserError> decode(const ZenthV4Packet& packet, const stdv::Config* settings = nullptr) {
  // A new table per call means no earlier packet can affect the result.
  SequenceTable sequences;
  return parse_zenth_v4(packet.build(), ORIGIN, sequences, settings);
}

TEST(ZenthV4, HeaderFormPlacesTheBody) {
  // Form 68 needs four bytes more than the others, 3716 against 3712, and the failing lengths are
  // one byte short. The whole byte counts: 196 is 68 with the top bit set, yet it gets the shorter
  // layout.
  const struct {
    std::uint8_t form;
    std::size_t length;
    bool ok;
  } cases[] = {{68, 3716, true}, {68, 3715, false}, {0, 3712, true},  {0, 3711, false},
               {67, 3712, true}, {69, 3712, true},  {196, 3712, true}, {255, 3712, true}};
  for (const auto& c : cases) {
    ZenthV4Packet packet;
    packet.header_form = c.form;
    packet.length = c.length;
    packet.records[0] = {1234, 0, 0, 0};
    auto result = decode(packet);
    ASSERT_EQ(result.ok(), c.ok) << int(c.form) << "/" << c.length;
    if (c.ok) {
      // The range proves that the body was read from the right offset; a shift of four bytes would
      // still pass the length check in the longer cases.
      EXPECT_EQ(result.value()->points[0].range, 1234u);
    } else {
      EXPECT_TRUE(result.error() == PacketError::Kind::InvalidPayloadLength);
    }
  }
}

TEST(ZenthV4, RejectsWrongVersions) {
  ZenthV4Packet packet;
  auto bytes = packet.build();
  bytes[16] = 7;
  SequenceTable sequences;
  EXPECT_TRUE(parse_zenth_v4(bytes, ORIGIN, sequences, nullptr).error() == PacketError::Kind::UnexpectedPointVersion);
  // Byte 16 is put back first so that the header version in byte 4 is the only thing wrong.
  bytes[16] = 4;
  bytes[4] = 2;
  EXPECT_TRUE(parse_zenth_v4(bytes, ORIGIN, sequences, nullptr).error() == PacketError::Kind::UnexpectedHeaderVersion);
  // Byte 4 still holds the wrong version, so this also shows that the header length is checked
  // before the version.
  bytes.resize(23);
  EXPECT_TRUE(parse_zenth_v4(bytes, ORIGIN, sequences, nullptr).error() == PacketError::Kind::InvalidHeaderLength);
}

TEST(ZenthV4, ReturnModeAndIntensityFormat) {
  // r1 = 1000, r2 = 2000, v = 0x0C05, b = 0x03: I1 = 5, I2 = 0xC3, IW = 0x30C0.
  const struct {
    std::optional<ReturnMode> mode;
    std::uint32_t parity;
    std::uint32_t range;
    std::uint16_t intensity;
    bool alt;
  } cases[] = {
      {ReturnMode::First, 0, 1000, 5, false},         {ReturnMode::Second, 0, 2000, 0xC3, false},
      {ReturnMode::Both, 0, 1000, 5, false},          {std::nullopt, 0, 1000, 5, false},
      {ReturnMode::First, 1u << 29, 1000, 0x30C0, true}, {ReturnMode::Second, 1u << 29, 2000, 0x30C0, true},
  };
  // With no mode set, or with both returns requested, the first return is used. Parity bit 29
  // replaces the intensity by IW for either return, but the range still follows the mode.
  for (const auto& c : cases) {
    ZenthV4Packet packet;
    packet.parity_word = c.parity;
    // Put together, b and v read 0x30C05. Dropping the lowest four bits gives IW = 0x30C0, and I2
    // = 0xC3 is 0x0C followed by the 3 from b.
    packet.records[0] = {1000, 2000, 0x0C05, 0x03};
    stdv::Config settings;
    settings.return_mode = c.mode;
    auto result = decode(packet, &settings);
    ASSERT_TRUE(result.ok());
    const RawPoint& p = result.value()->points[0];
    EXPECT_EQ(p.range, c.range);
    EXPECT_EQ(p.intensity, c.intensity);
    EXPECT_EQ((p.flags & flag::ALT_INTENSITY) != 0, c.alt);
  }
}

TEST(ZenthV4, FlagByteAndParityWord) {
  // Bits 4, 6 and 5 of b give 0x0001, 0x0002 and 0x0100, while bit 7 and the low four bits add
  // nothing. For this point, parity bit 31 gives 0x0004, and 0x0008 appears when bits 31 and 30
  // are equal: parity 0 gives 0x0008, 0xC0000000 gives 0x000C, and 0x40000000 gives neither.
  const struct {
    std::uint8_t b;
    std::uint32_t parity;
    std::uint16_t flags;
  } cases[] = {
      {0x10, 0, 0x0001 | 0x0008}, {0x40, 0, 0x0002 | 0x0008}, {0x20, 0, 0x0100 | 0x0008},
      {0x80, 0x80000000u, 0x0004}, {0x0F, 0xC0000000u, 0x000C}, {0x70, 0x40000000u, 0x0103},
  };
  for (const auto& c : cases) {
    ZenthV4Packet packet;
    packet.parity_word = c.parity;
    // The upper twelve bits are filled with 0xABC to show that they stay out of raw_x.
    packet.encoder_word = 0xABC00001u;
    packet.records[1] = {1, 0, 0, c.b};
    auto result = decode(packet);
    ASSERT_TRUE(result.ok());
    const RawPoint& p = result.value()->points[1];
    EXPECT_EQ(p.flags, c.flags) << std::hex << int(c.b) << " " << c.parity;
    EXPECT_EQ(p.raw_x, 0x00001);
    EXPECT_EQ(p.channel_id, 1);
  }
}

TEST(ZenthV4, TransmitterValueFromTheMap) {
  ZenthV4Packet packet;
  std::iota(packet.transmitters.begin(), packet.transmitters.end(), std::uint8_t{100});  // value of t is 100 + t
  std::vector<std::uint16_t> map(4096, 0);
  map[5] = 39;
  map[6] = 40;
  map[530] = 12;
  map[10] = 3;
  // Parity bit 30 picks the column, so point 10 reads map entry 10 or entry 530. Transmitter 0 is
  // the fallback: entry 40 selects it, and so does a map of 530 entries, whose last index is 529.
  // Had one of its 7s been used, the value would be 107.
  const struct {
    const char* what;
    std::uint32_t parity;
    std::optional<std::vector<std::uint16_t>> map;
    std::size_t point;
    std::uint16_t tx;
  } cases[] = {
      {"no map", 0x80000000u, std::nullopt, 5, 100},
      {"entry 39", 0x80000000u, map, 5, 139},
      {"entry 40 selects 0", 0x80000000u, map, 6, 100},
      {"first column uses c = i", 0x80000000u, map, 10, 103},
      {"second column uses c = i + 520", 0xC0000000u, map, 10, 112},
      {"map too short", 0xC0000000u, std::vector<std::uint16_t>(530, 7), 10, 100},
  };
  for (const auto& c : cases) {
    packet.parity_word = c.parity;
    stdv::Config settings;
    settings.rx_to_tx_map = c.map;
    auto result = decode(packet, &settings);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value()->points[c.point].tx_value, c.tx) << c.what;
  }
}

TEST(ZenthV4, GhostTest) {
  // Reference points 1000 and 1010 give a mean of 1005 and, with T = 100,
  // the window [905, 1105].
  ZenthV4Packet packet;
  packet.parity_word = 0x80000000u;
  packet.records[0] = {1000, 0, 0, 0x40};
  packet.records[1] = {1010, 0, 0, 0x20};
  packet.records[2] = {1050, 3000, 0x0C05, 0x03};  // ghost with a second return: I2 = 0xC3
  packet.records[3] = {1050, 0, 0, 0};             // ghost without one
  packet.records[4] = {1200, 500, 0, 0};           // outside the window
  packet.records[5] = {905, 7, 0, 0};              // window edges are inside
  packet.records[6] = {1105, 8, 0, 0};
  packet.records[7] = {904, 9, 0, 0};
  // The remaining points lie far outside the window, so they are neither replaced nor marked.
  for (std::size_t i = 8; i < 520; ++i) packet.records[i] = {60000, 0, 0, 0};
  stdv::Config settings;
  settings.ghost_threshold = 100;
  auto result = decode(packet, &settings);
  ASSERT_TRUE(result.ok());
  const auto& p = result.value()->points;
  // Points 0 and 1 fall inside the window themselves but stay unmarked, since reference points are
  // exempt. Point 5 takes its second return, 7, while point 7 at 904 is just below the edge and
  // keeps its first return although it has a second.
  const struct {
    std::size_t i;
    std::uint32_t range;
    std::uint16_t intensity;
    std::uint16_t ghost_flags;
  } cases[] = {
      {0, 1000, 0, 0}, {1, 1010, 0, 0}, {2, 3000, 0xC3, flag::GHOST_REPLACED}, {3, 1050, 0, flag::INVALID},
      {4, 1200, 0, 0}, {5, 7, 0, flag::GHOST_REPLACED}, {6, 8, 0, flag::GHOST_REPLACED}, {7, 904, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p[c.i].range, c.range) << c.i;
    EXPECT_EQ(p[c.i].intensity, c.intensity) << c.i;
    EXPECT_EQ(p[c.i].flags & (flag::GHOST_REPLACED | flag::INVALID), c.ghost_flags) << c.i;
  }

  settings.ghost_threshold.reset();
  auto untested = decode(packet, &settings);
  ASSERT_TRUE(untested.ok());
  EXPECT_EQ(untested.value()->points[2].range, 1050u) << "no threshold, no ghost test";
}

TEST(ZenthV4, GhostTestNeedsReferencePoints) {
  ZenthV4Packet packet;
  for (auto& r : packet.records) r = {1000, 0, 0, 0};
  stdv::Config settings;
  // If a missing mean were treated as 0, the window would reach from 0 to 4000 and mark all these
  // points invalid, as they have no second return.
  settings.ghost_threshold = 4000;
  auto result = decode(packet, &settings);
  ASSERT_TRUE(result.ok());
  for (const RawPoint& p : result.value()->points) {
    ASSERT_EQ(p.flags & (flag::GHOST_REPLACED | flag::INVALID), 0);
  }
}

TEST(ZenthV4, ThresholdAboveTheMeanOpensTheWindowAtZero) {
  ZenthV4Packet packet;
  packet.records[0] = {50, 0, 0, 0x40};
  // Every other record has range 0 and no second return.
  stdv::Config settings;
  // The mean is 50, so the lower edge would be -50 and is held at 0, giving the window [0, 150].
  // An unsigned subtraction that wrapped would put the edge near 2^32, and the points at range 0
  // would escape.
  settings.ghost_threshold = 100;
  auto result = decode(packet, &settings);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value()->points[0].flags & flag::INVALID, 0);
  EXPECT_EQ(result.value()->points[1].flags & flag::INVALID, flag::INVALID);
  EXPECT_EQ(result.value()->points[519].flags & flag::INVALID, flag::INVALID);
}

// The intensity mode must not change the number of points.
TEST(ZenthV4, AlwaysFiveHundredTwentyPoints) {
  stdv::Config settings;
  settings.intensity_mode = zenth::IntensityMode::AmbientX3;
  auto result = decode(ZenthV4Packet{}, &settings);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value()->points.size(), 520u);
}

TEST(ZenthV4, SharesTheSequenceTableWithTimeDeltas) {
  SequenceTable sequences;
  ZenthV4Packet packet;
  packet.timestamp = 1000;
  packet.sequence_id = 4294967295u;
  ASSERT_TRUE(parse_zenth_v4(packet.build(), ORIGIN, sequences, nullptr).ok());
  packet.timestamp = 1250;
  // Zero follows the largest 32-bit number, so the wrap counts as the next packet and not as a
  // gap.
  packet.sequence_id = 0;
  auto result = parse_zenth_v4(packet.build(), ORIGIN, sequences, nullptr);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(sequences.take_gap(), std::nullopt);
  // The time is relative to the previous packet from the same handle: 1250 - 1000 = 250. This
  // needs both packets to go through one table.
  EXPECT_EQ(result.value()->points[0].relative_timestamp, 250);
  EXPECT_EQ(result.value()->handle, ORIGIN.handle);
  EXPECT_TRUE(result.value()->has_sequence_id);
}

}  // namespace
}  // namespace orvane::packet
