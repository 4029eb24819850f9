#include <gtest/gtest.h>

#include <algorithm>

#include <orvane/packet/waveform.hpp>
#include <packet_builders.hpp>

namespace orvane::packet {
namespace {

using testing::AdcpPacket;
using testing::AdcsPacket;
using testing::Bytes;

constexpr PacketOrigin ORIGIN{3, 4};

TEST(Adcp, FillsTheHeaderFields) {
  AdcpPacket packet;
  packet.u32_4 = 0xCAFEBABE;
  packet.timestamp = 0x0102030405060708ull;
  packet.u16_16 = 0x1617;
  packet.noise_word = (0xAB << 16) | 18;
  packet.aux_float = 3.25f;
  packet.peak_word = (12345u << 10) | 0x3FF;
  packet.channel_word = (0x1Fu << 6) | 0x2A;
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
  const std::pair<std::uint32_t, std::uint16_t> cases[] = {{65535, 3640}, {18, 1}, {17, 0}, {0, 0}, {0xFFFF0024, 2}};
  for (const auto& [word, noise] : cases) {
    AdcpPacket packet;
    packet.noise_word = word;
    EXPECT_EQ(parse_adcp(packet.build(), ORIGIN).value()->noise, noise) << word;
  }
}

TEST(Adcp, SamplesAreCutAtTheRecordSize) {
  AdcpPacket packet;
  packet.samples = Bytes(2000 - 36, 0x5A);
  auto long_one = parse_adcp(packet.build(), ORIGIN);
  ASSERT_TRUE(long_one.ok());
  EXPECT_TRUE(std::all_of(long_one.value()->samples.begin(), long_one.value()->samples.end(),
                          [](std::uint8_t b) { return b == 0x5A; }));
  auto header_only = parse_adcp(AdcpPacket{}.build(), ORIGIN);
  ASSERT_TRUE(header_only.ok());
  EXPECT_TRUE(std::all_of(header_only.value()->samples.begin(), header_only.value()->samples.end(),
                          [](std::uint8_t b) { return b == 0; }));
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
  packet.word_30 = 40000;
  packet.word_32 = 30000;
  packet.aux_float = -1.0f;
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

}  // namespace
}  // namespace orvane::packet
