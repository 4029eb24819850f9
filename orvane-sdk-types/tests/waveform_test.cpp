/*
 * Builds ADCP and ADCS packets field by field, parses them, and compares the resulting waveform
 * record with values worked out by hand or by a reference calculation. The builders start from a
 * packet that parses, so a test sets just the fields it is about. ADCP brings its peak and noise
 * in packed header words, whereas for ADCS both are computed from 642 histogram bins. The closing
 * test parses several packets in a row, because records are reused and old sample bytes could
 * otherwise show up in a later waveform.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <random>

#include <orvane/packet/waveform.hpp>
#include <packet_builders.hpp>

namespace orvane::packet {
namespace {

using testing::AdcpPacket;
using testing::AdcsPacket;
using testing::Bytes;

// The two values differ so that a swap of handle and receive time would be noticed.
constexpr PacketOrigin ORIGIN{3, 4};

TEST(Adcp, FillsTheHeaderFields) {
  AdcpPacket packet;
  packet.u32_4 = 0xCAFEBABE;
  packet.timestamp = 0x0102030405060708ull;
  packet.u16_16 = 0x1617;
  // The low 16 bits hold 18, which comes out as noise 1, and the next eight hold 0xAB for
  // aux_value. The 0xCD on top must not leak into either.
  packet.noise_word = (0xCDu << 24) | (0xAB << 16) | 18;  // bits 24 to 31 belong to no field
  packet.aux_float = 3.25f;
  // The value takes the low 10 bits, here all set, and the position the bits above them, so a
  // wrong shift or mask would spill one into the other.
  packet.peak_word = (12345u << 10) | 0x3FF;
  packet.channel_word = (0x1Fu << 11) | (0x1Fu << 6) | 0x2A;  // bits 11 to 15 belong to no field
  packet.samples = {9, 8, 7};
  auto result = parse_adcp(packet.build(), ORIGIN);
  ASSERT_TRUE(result.ok());
  const Waveform& w = *result.value();
  EXPECT_EQ(w.channel_id, 0x2A);
  EXPECT_EQ(w.aux_index, 0x1F);
  EXPECT_EQ(w.peak_position, 12345u);
  EXPECT_EQ(w.peak_value, 0x3FF);
  EXPECT_EQ(w.aux_value, 0xAB);
  EXPECT_EQ(w.noise, 1);
  EXPECT_EQ(w.aux_float, 3.25f);
  EXPECT_EQ(w.header_u32_4, 0xCAFEBABEu);
  EXPECT_EQ(w.timestamp, 0x0102030405060708ull);
  EXPECT_EQ(w.header_u16_16, 0x1617);
  EXPECT_EQ(w.samples[0], 9);
  EXPECT_EQ(w.samples[2], 7);
  EXPECT_EQ(w.samples[3], 0);
  EXPECT_EQ(w.handle, ORIGIN.handle);
  EXPECT_EQ(w.receive_time, ORIGIN.receive_time);
}

TEST(Adcp, NoiseFromTheNoiseWord) {
  // Noise is the low half of the word divided by 18 with the fraction dropped: 65535 / 18 is
  // 3640.8 and gives 3640, while 17 gives 0. In 0xFFFF0024 the low half is 36, giving 2, so the
  // upper half must stay out of the division.
  const std::pair<std::uint32_t, std::uint16_t> cases[] = {{65535, 3640}, {18, 1}, {17, 0}, {0, 0}, {0xFFFF0024, 2}};
  for (const auto& [word, noise] : cases) {
    AdcpPacket packet;
    packet.noise_word = word;
    EXPECT_EQ(parse_adcp(packet.build(), ORIGIN).value()->noise, noise) << word;
  }
}

TEST(Adcp, SamplesAreCutAtTheRecordSize) {
  AdcpPacket packet;
  // The header takes 36 bytes, so this packet is 2000 bytes long and carries more samples than a
  // record holds. The surplus is dropped and the packet still parses.
  packet.samples = Bytes(2000 - 36, 0x5A);
  auto long_one = parse_adcp(packet.build(), ORIGIN);
  ASSERT_TRUE(long_one.ok());
  EXPECT_TRUE(std::all_of(long_one.value()->samples.begin(), long_one.value()->samples.end(),
                          [](std::uint8_t b) { return b == 0x5A; }));
  auto header_only = parse_adcp(AdcpPacket{}.build(), ORIGIN);
  ASSERT_TRUE(header_only.ok());
  EXPECT_TRUE(std::all_of(header_only.value()->samples.begin(), header_only.value()->samples.end(),
                          [](std::uint8_t b) { return b == 0; }));
  // A packet without samples is exactly the header, so removing one byte leaves 35 and the parse
  // has to fail.
  Bytes short_one = AdcpPacket{}.build();
  short_one.pop_back();
  EXPECT_EQ(report(parse_adcp(short_one, ORIGIN).error()), "packet is not long enough for the expected header");
}

TEST(Adcs, PeakIsTheLastLargestBin) {
  const struct {
    const char* what;
    std::vector<std::pair<std::size_t, std::uint16_t>> bins;  // over a floor of 5
    std::uint32_t position;
    std::uint16_t value;
  } cases[] = {
      {"all equal", {}, 641, 5},
      {"single highest at 10", {{10, 900}}, 10, 900},
      {"tie keeps the last", {{10, 900}, {300, 900}}, 300, 900},
      {"first bin highest", {{0, 7}}, 0, 7},
  };
  for (const auto& c : cases) {
    AdcsPacket packet;
    packet.bins.fill(5);
    // Bins not listed stay at the floor. With no bins listed, all 642 tie at 5 and the last index,
    // 641, wins.
    for (const auto& [i, v] : c.bins) packet.bins[i] = v;
    auto result = parse_adcs(packet.build(), ORIGIN);
    ASSERT_TRUE(result.ok()) << c.what;
    EXPECT_EQ(result.value()->peak_position, c.position) << c.what;
    EXPECT_EQ(result.value()->peak_value, c.value) << c.what;
  }
}

TEST(Adcs, NoiseIsTheDeviationOfTheLastBins) {
  const struct {
    const char* what;
    std::uint16_t even, odd;  // alternating values over bins 514..641
    std::uint16_t noise;
  } cases[] = {{"flat", 9, 9, 0}, {"0 and 2", 0, 2, 1}, {"0 and 5: 2.5 rounds up", 0, 5, 3}, {"0 and 65535", 0, 65535, 32768}};
  for (const auto& c : cases) {
    AdcsPacket packet;
    // If these bins were counted, the flat case would no longer give 0.
    packet.bins.fill(1000);  // bins before 514 do not count
    for (std::size_t i = 514; i < 642; ++i) packet.bins[i] = (i % 2 == 0) ? c.even : c.odd;
    auto result = parse_adcs(packet.build(), ORIGIN);
    ASSERT_TRUE(result.ok()) << c.what;
    EXPECT_EQ(result.value()->noise, c.noise) << c.what;
  }
}

TEST(Adcs, HeaderValuesAndSamples) {
  AdcsPacket packet;
  packet.channel = 517;
  // aux_value is the sum of both words, held at the 16-bit maximum: 40000 + 30000 is 70000 and
  // gives 65535, where a wrapped sum would give 4464.
  packet.word_30 = 40000;
  packet.word_32 = 30000;
  packet.aux_float = -1.0f;
  // The last bin lands in the last two copied sample bytes, low byte first, at 2 * 641 = 1282. The
  // byte after it must be zero.
  packet.bins[641] = 0xBEEF;
  auto result = parse_adcs(packet.build(), ORIGIN);
  ASSERT_TRUE(result.ok());
  const Waveform& w = *result.value();
  EXPECT_EQ(w.channel_id, 517);
  EXPECT_EQ(w.aux_value, 65535);
  EXPECT_EQ(w.aux_float, -1.0f);
  EXPECT_EQ(w.aux_index, 0);
  EXPECT_EQ(w.timestamp, 0u);
  EXPECT_EQ(w.samples[1282], 0xEF);
  EXPECT_EQ(w.samples[1283], 0xBE);
  EXPECT_EQ(w.samples[1284], 0);
  packet.word_30 = 1;
  packet.word_32 = 2;
  EXPECT_EQ(parse_adcs(packet.build(), ORIGIN).value()->aux_value, 3);
}

// Each length is one byte short of a limit: the header needs 46 bytes, and 642 two-byte bins bring
// the total to 46 + 1284 = 1330.
TEST(Adcs, RejectsShortPackets) {
  const struct {
    std::size_t length;
    const char* message;
  } cases[] = {{45, "packet is not long enough for the expected header"},
               {1329, "payload is not long enough for the expected point count"}};
  for (const auto& c : cases) {
    AdcsPacket packet;
    packet.length = c.length;
    EXPECT_EQ(report(parse_adcs(packet.build(), ORIGIN).error()), c.message);
  }
}


// Peak and noise as the format defines them: a running comparison over the
// bins, and the deviation summed in double precision.
struct Expected {
  std::uint32_t position;
  std::uint16_t value;
  std::uint16_t noise;
};

Expected defined_peak_and_noise(const std::array<std::uint16_t, 642>& b) {
  Expected e{0, b[0], 0};
  for (std::uint32_t i = 1; i < b.size(); ++i) {
    // An equal bin moves the position but leaves the value alone, which is what makes the last of
    // several equal peaks win.
    if (b[i] >= e.value) e.position = i;
    if (b[i] > e.value) e.value = b[i];
  }
  double sum = 0;
  for (std::size_t i = 514; i < 642; ++i) sum += b[i];
  // The factor is 1/128, a power of two, so the mean is exact in double precision. The squared
  // differences are multiples of 2^-14 and their sum stays below 2^39, which fits the 53-bit
  // mantissa, so rounding first enters at the square root.
  const double mean = sum * 0.0078125;
  double s = 0;
  for (std::size_t i = 514; i < 642; ++i) s += (b[i] - mean) * (b[i] - mean);
  e.noise = static_cast<std::uint16_t>(std::clamp(std::round(std::sqrt(s * 0.0078125)), 0.0, 65535.0));
  return e;
}

TEST(Adcs, PeakAndNoiseMatchTheirDefinitionOverRandomHistograms) {
  std::mt19937 rng(20261212);
  // The distribution includes both ends, hence n - 1; n must not be 0, or the bound would wrap
  // around.
  auto below = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  // Whole-range bins, low floors with echoes, few distinct values (many
  // ties), and the largest values, where the sums come nearest their bounds.
  const struct {
    const char* what;
    std::function<std::uint16_t(std::size_t)> bin;
  } shapes[] = {
      {"uniform", [&](std::size_t) { return static_cast<std::uint16_t>(below(65536)); }},
      {"floor with an echo",
       [&](std::size_t) { return static_cast<std::uint16_t>(below(50) == 0 ? 300 + below(3000) : 20 + below(10)); }},
      {"two values", [&](std::size_t) { return static_cast<std::uint16_t>(below(2) ? 65535 : 0); }},
      {"near the top", [&](std::size_t) { return static_cast<std::uint16_t>(65535 - below(3)); }},
      {"odd deviations", [&](std::size_t i) { return static_cast<std::uint16_t>(i % 2 ? below(8) : 1000 + below(8)); }},
  };
  for (const auto& shape : shapes) {
    for (int round = 0; round < 400; ++round) {
      AdcsPacket packet;
      for (std::size_t i = 0; i < packet.bins.size(); ++i) packet.bins[i] = shape.bin(i);
      // The peak is moved about, to the edges of the blocks the decoder reads.
      if (round % 3 == 0) packet.bins[below(642)] = 65535;
      // The expectation is computed after the optional 65535 has been placed, so it sees the same
      // bins as the parser.
      const Expected e = defined_peak_and_noise(packet.bins);
      auto result = parse_adcs(packet.build(), ORIGIN);
      ASSERT_TRUE(result.ok()) << shape.what;
      EXPECT_EQ(result.value()->peak_position, e.position) << shape.what << " round " << round;
      EXPECT_EQ(result.value()->peak_value, e.value) << shape.what << " round " << round;
      EXPECT_EQ(result.value()->noise, e.noise) << shape.what << " round " << round;
    }
  }
}

TEST(Waveform, ARecordHoldsNothingOfAnEarlierPacket) {
  // Records of released packets are reused: every sample byte of the next
  // one is its own packet's or zero.
  const struct {
    const char* what;
    Bytes full;
    Bytes next;
    std::size_t next_bytes;  // sample bytes taken from `next`
    std::function<Result<SharedWaveform, ParserError>(std::span<const std::uint8_t>)> parse;
  } cases[] = {
      {"ADCP header only", AdcpPacket{.samples = Bytes(1376, 0xA5)}.build(), AdcpPacket{}.build(), 0,
       [](auto p) { return parse_adcp(p, ORIGIN); }},
      {"ADCP short", AdcpPacket{.samples = Bytes(1376, 0xA5)}.build(), AdcpPacket{.samples = Bytes(5, 1)}.build(), 5,
       [](auto p) { return parse_adcp(p, ORIGIN); }},
      {"ADCS after ADCP", AdcpPacket{.samples = Bytes(1376, 0xA5)}.build(), AdcsPacket{}.build(), 1284,
       [](auto p) { return p[3] == 'S' ? parse_adcs(p, ORIGIN) : parse_adcp(p, ORIGIN); }},
  };
  for (const auto& c : cases) {
    // Each result is a temporary that is gone at the end of the statement, which releases its
    // record, full of 0xA5, for the next parse.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.parse(c.full).ok());
    auto result = c.parse(c.next);
    ASSERT_TRUE(result.ok()) << c.what;
    const auto& samples = result.value()->samples;
    // The fourth packet byte tells the two formats apart and so decides where the payload starts:
    // after 46 bytes for ADCS, 36 for ADCP.
    EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + c.next_bytes, c.next.begin() + (c.next[3] == 'S' ? 46 : 36)))
        << c.what;
    EXPECT_TRUE(std::all_of(samples.begin() + c.next_bytes, samples.end(), [](std::uint8_t b) { return b == 0; }))
        << c.what;
  }
}

}  // namespace
}  // namespace orvane::packet
