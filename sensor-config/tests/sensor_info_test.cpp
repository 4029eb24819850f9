// Decoding of the two reply kinds, and of whole datagrams, which are read only
// within their own bytes.
#include <gtest/gtest.h>

#include <orvane/sensor_config/sensor_scan/sensor_info.hpp>

#include "replies.hpp"

namespace orvane::sensor_config::sensor_scan {
namespace {

using namespace test;

// The local address of the scan; it also opens the expected log lines.
const Ipv4Addr kLocal(192, 168, 1, 100);
// The address the reply came from. The address inside the reply has to match it, or no record is
// made.
const Ipv4Addr kSensor(192, 168, 1, 10);
// The start of the mismatch message; a case adds the address that the reply itself named.
const std::string kMismatch = "remote ip 192.168.1.10 in packet header does not match the src ip ";

// Both addresses are fixed, so cases differ in the numbers alone. The kind is 0 for a record read
// from segments and 1 for one read from a dump.
BasicSensorInfo expected_info(std::uint32_t k0, std::uint32_t serial, std::uint32_t k0a0c, std::uint16_t model,
                              std::uint8_t kind) {
  return BasicSensorInfo{k0, serial, k0a0c, kLocal, kSensor, model, kind};
}

/// Segments over byte strings the case owns.
struct OwnedSegments {
  std::vector<ResSegment> raw;
  // The segments refer to the bytes in raw, so this object must outlive the result and raw must
  // not change meanwhile. The loop takes references for the same reason: a copy of an element
  // would be gone after its pass.
  std::vector<Segment> view() const {
    std::vector<Segment> out;
    for (const auto& s : raw) out.push_back({s.key, s.data});
    return out;
  }
};

// A complete reply in the order the decoder relies on: k0, serial number, model, k0a0c, address.
// The model is the low 16 bits of its word, so 0x00010021 gives 0x0021.
std::vector<ResSegment> five(Bytes s4 = octets(kSensor)) {
  return {{0x40000000, le32(7)},
          {0x40000008, le32(123456)},
          {0x40000004, le32(0x00010021)},
          {0x40000A0C, le32(9)},
          {0x40000014, std::move(s4)}};
}

using FromSegments = CapturedLog;

TEST_F(FromSegments, Table) {
  struct Case {
    const char* what;
    OwnedSegments segments;
    std::optional<BasicSensorInfo> expected;
    std::string logged;  // empty: nothing
  };
  auto renamed = five();
  // With one key shared by the five segments, nothing but position can tell them apart.
  for (auto& s : renamed) s.key = 0xDEAD0000;
  auto longer = five();
  // A fifth byte of 0xFF would spoil the numbers and the address if it were read.
  for (auto& s : longer) s.data.push_back(0xFF);
  auto six_short = five();
  // The five needed segments are complete here, yet the reply is refused: a short segment counts
  // against it even past the fifth.
  six_short.push_back({0x40000018, Bytes{1, 2}});
  auto four = five();
  four.pop_back();
  auto three_bytes = five();
  three_bytes[2].data.pop_back();

  const Case cases[] = {
      {"five segments", {five()}, expected_info(7, 123456, 9, 0x0021, 0), ""},
      {"keys are not compared: position decides", {renamed}, expected_info(7, 123456, 9, 0x0021, 0), ""},
      {"longer data: the first four bytes count", {longer}, expected_info(7, 123456, 9, 0x0021, 0), ""},
      {"four segments", {four}, std::nullopt, "invalid response size"},
      {"no segments", {}, std::nullopt, "invalid response size"},
      {"a segment with three data bytes", {three_bytes}, std::nullopt, "invalid response size"},
      {"a short sixth segment", {six_short}, std::nullopt, "invalid response size"},
      {"segment 4 names another address", {five(octets(Ipv4Addr(192, 168, 1, 11)))}, std::nullopt,
       kMismatch + "192.168.1.11 in the config memory of the sensor"},
  };
  for (const auto& c : cases) {
    // Drops lines logged by earlier cases, which could otherwise satisfy the check below.
    sink_.clear();
    const auto view = c.segments.view();
    EXPECT_EQ(BasicSensorInfo::from_segments(view, kLocal, kSensor), c.expected) << c.what;
    if (!c.logged.empty()) {
      EXPECT_TRUE(logged("Scan 192.168.1.100 for sensors: error: " + c.logged)) << c.what;
    }
  }
}

using FromDump = CapturedLog;

TEST_F(FromDump, Table) {
  struct Case {
    const char* what;
    Bytes dump;
    std::optional<BasicSensorInfo> expected;
    std::string logged;
  };
  // For models 22 and 24 the stored octets 10 1 168 192 read backwards as 192.168.1.10. The choice
  // looks at the full 32-bit model: 0x00010016 is 65558, not 22, so its octets are read in order,
  // although the record keeps the low 16 bits, 22.
  const Case cases[] = {
      {"model 22 stores the octets reversed", dump(22, 5001, {10, 1, 168, 192}, 0x33, 0x44),
       expected_info(0x44, 5001, 0x33, 22, 1), ""},
      {"model 24 stores the octets reversed", dump(24, 5002, {10, 1, 168, 192}, 0x33, 0x44),
       expected_info(0x44, 5002, 0x33, 24, 1), ""},
      {"other models store them in order", dump(33, 5003, {192, 168, 1, 10}, 0x33, 0x44),
       expected_info(0x44, 5003, 0x33, 33, 1), ""},
      {"the model keeps the low 16 bits; the order follows all 32",
       dump(0x00010016, 5004, {192, 168, 1, 10}, 0x33, 0x44), expected_info(0x44, 5004, 0x33, 22, 1), ""},
      {"model 22 written in order reads as another address", dump(22, 5005, {192, 168, 1, 10}), std::nullopt,
       kMismatch + "10.1.168.192 in the config memory of the sensor"},
      {"another sensor's address", dump(33, 5006, {192, 168, 1, 12}), std::nullopt,
       kMismatch + "192.168.1.12 in the config memory of the sensor"},
  };
  for (const auto& c : cases) {
    sink_.clear();
    // first<kDumpSize>() needs a dump of at least that many bytes; a shorter one is undefined
    // behaviour, not an error result.
    EXPECT_EQ(BasicSensorInfo::from_dump(std::span(c.dump).first<kDumpSize>(), kLocal, kSensor), c.expected)
        << c.what;
    if (!c.logged.empty()) {
      EXPECT_TRUE(logged("Scan 192.168.1.100 for sensors: error: " + c.logged)) << c.what;
    }
  }
}

TEST(ResSegments, OnlyTheDatagramsOwnBytesAreRead) {
  struct Case {
    const char* what;
    Bytes datagram;
    // The key and data length of the segments expected, in order; the data bytes themselves are
    // not compared.
    std::optional<std::vector<std::pair<std::uint32_t, std::size_t>>> segments;  // absent: BufferTooSmall
  };
  // Takes the bytes by value, so the caller's datagram stays whole; n must not exceed its size.
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  Bytes claims_two = res_reply({{1, Bytes(4, 0)}});
  // The segment count is the 16-bit field at offset 16. It now claims two segments where one
  // follows, so the parser has to run out of bytes and not read on.
  put16(claims_two, 16, 2);
  const Case cases[] = {
      {"no segments", res_reply({}), std::vector<std::pair<std::uint32_t, std::size_t>>{}},
      {"segments that fill the datagram exactly", res_reply({{1, Bytes(4, 0)}, {2, {}}, {3, Bytes(2, 0)}}),
       std::vector<std::pair<std::uint32_t, std::size_t>>{{1, 4}, {2, 0}, {3, 2}}},
      {"bytes after the last segment are ignored", res_reply({{1, Bytes(4, 0)}}, 128),
       std::vector<std::pair<std::uint32_t, std::size_t>>{{1, 4}}},
      {"a header cut before the count", cut(res_reply({}), 1), std::nullopt},
      {"only the signature", ascii("@RES"), std::nullopt},
      {"data one byte short", cut(res_reply({{1, Bytes(4, 0)}}), 1), std::nullopt},
      {"key and length cut short", cut(res_reply({{1, {}}}), 1), std::nullopt},
      {"a count larger than the segments sent", claims_two, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_res_segments(c.datagram);
    // Must stop on a disagreement: the code below reads error(), value() or *c.segments depending
    // on this result.
    ASSERT_EQ(parsed.ok(), c.segments.has_value()) << c.what;
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error(), packet::CmiError::buffer_too_small()) << c.what;
      continue;
    }
    std::vector<std::pair<std::uint32_t, std::size_t>> got;
    for (const auto& s : parsed.value()) got.emplace_back(s.key, s.data.size());
    EXPECT_EQ(got, *c.segments) << c.what;
  }
}

using DecodeReply = CapturedLog;

// The signature is looked at before the size: 128 bytes that begin with @RES are segments, and 128
// bytes without it are a dump. Other sizes without the full signature are refused, with 127 and
// 129 testing both sides of the limit.
TEST_F(DecodeReply, Table) {
  struct Case {
    const char* what;
    Bytes datagram;
    std::optional<std::uint8_t> reply_kind;  // absent: no record
    std::string logged;
  };
  const Bytes res = res_reply(five());
  Bytes res_header_only = res_reply({});
  // Announces five segments in a datagram that ends after its header.
  put16(res_header_only, 16, 5);
  const Case cases[] = {
      {"a @RES reply", res, 0, ""},
      {"a 128-byte datagram that begins with @RES is read as segments", res_reply(five(), 128), 0, ""},
      {"a dump", dump(33, 1, octets(kSensor)), 1, ""},
      {"127 bytes", Bytes(127, 0), std::nullopt, "invalid response size"},
      {"129 bytes", Bytes(129, 0), std::nullopt, "invalid response size"},
      {"part of a signature", ascii("@R"), std::nullopt, "invalid response size"},
      {"a @RES header whose segments were not sent", res_header_only, std::nullopt,
       "buffer is not large enough to hold the command"},
      {"a @RES reply cut inside its last segment", Bytes(res.begin(), res.end() - 1), std::nullopt,
       "buffer is not large enough to hold the command"},
  };
  for (const auto& c : cases) {
    sink_.clear();
    const auto info = decode_reply(c.datagram, kLocal, kSensor);
    // Both sides agree past this point, so *c.reply_kind is present whenever info is.
    ASSERT_EQ(info.has_value(), c.reply_kind.has_value()) << c.what;
    if (info) {
      EXPECT_EQ(info->reply_kind, *c.reply_kind) << c.what;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(logged("Scan 192.168.1.100 for sensors: error: " + c.logged)) << c.what;
    }
  }
}

}  // namespace
}  // namespace orvane::sensor_config::sensor_scan
