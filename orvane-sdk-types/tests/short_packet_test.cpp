// Every format refuses every truncation of a valid packet with its packet
// error. Each prefix is copied into a buffer of exactly its length, so a read
// past the end shows up under AddressSanitizer.
#include <gtest/gtest.h>

#include <functional>

#include <orvane/packet/hrad.hpp>
#include <orvane/packet/panic.hpp>
#include <orvane/packet/sensor_info.hpp>
#include <orvane/packet/srax.hpp>
#include <orvane/packet/stdv.hpp>
#include <orvane/packet/waveform.hpp>
#include <orvane/packet/zenth.hpp>
#include <packet_builders.hpp>

namespace orvane::packet {
namespace {

using namespace testing;
using Span = std::span<const std::uint8_t>;
using Decode = std::function<std::optional<ParserError>(Span)>;

// Reduces the differing result types of the parsers to one optional error, so that every format
// fits the same Decode signature. The success check comes first because error() is read only from
// a failed result.
template <class R>
std::optional<ParserError> failure(R result) {
  if (result.ok()) return std::nullopt;
  return std::move(result).error();
}

constexpr PacketOrigin ORIGIN{1, 2};

// The packet may be longer than the minimum; the prefixes in between must be accepted too.
struct Format {
  const char* name;
  Bytes packet;
  std::size_t minimum;  // shortest accepted prefix
  Decode decode;
};

std::vector<Format> formats() {
  std::vector<Format> out;
  StdvPacket stdv;
  // 137 points of 10 bytes make the 1370 added to the 24-byte header.
  stdv.points.resize(137);
  out.push_back({"STDV standard", stdv.build(), 24 + 1370, [](Span p) {
                   SequenceTable s;
                   return failure(parse_stdv(p, ORIGIN, s));
                 }});
  // The decode lambdas outlive this function's locals, so they capture the configurations by value
  // and pass the address of their own copy.
  stdv::Config x3;
  x3.intensity_mode = zenth::IntensityMode::AmbientX3;
  out.push_back({"Zenth v7", ZenthV7Packet{}.build(), 3712, [x3](Span p) {
                   SequenceTable s;
                   return failure(parse_zenth_v7(p, ORIGIN, s, &x3));
                 }});
  ZenthV4Packet v4;
  // Form 68 moves the body from offset 24 to 28, and 28 + 3688 gives the minimum of 3716.
  v4.header_form = 68;
  stdv::Config ghost;
  ghost.ghost_threshold = 10;
  ghost.rx_to_tx_map = std::vector<std::uint16_t>(4096, 39);
  out.push_back({"Zenth v4", v4.build(), 3716, [ghost](Span p) {
                   SequenceTable s;
                   return failure(parse_zenth_v4(p, ORIGIN, s, &ghost));
                 }});
  HradPacket hrad;
  hrad.points.resize(130);
  // The trailer adds 48 bytes after the 130 points of 8 bytes. The minimum leaves them out: a
  // packet cut anywhere inside the trailer still has to decode.
  hrad.trailer = HradTrailer{};
  // A new assembler for each prefix keeps the points of one attempt from affecting the next.
  auto assemble = [](Span p) {
    HradAssembler a;
    return failure(a.push(p, ORIGIN, nullptr));
  };
  out.push_back({"HRAD", hrad.build(), 24 + 1040, assemble});
  const Bytes packed = hlz4(hrad.build());
  // A compressed block cannot lose its end, so the minimum is the whole packet.
  out.push_back({"HLZ4", packed, packed.size(), assemble});
  SraxPacket srax;
  srax.points.resize(20);
  out.push_back({"SRAX", srax.build(), 54 + 240, [](Span p) { return failure(parse_srax(p, ORIGIN)); }});
  InfzPacket infz;
  infz.version = 1;
  infz.body = Bytes(44, 1);
  infz.payload = Bytes(500, 2);
  // The minimum covers the 52 fixed bytes and the 44-byte header body. The 500 payload bytes may
  // be cut at any point.
  out.push_back({"INFZ", infz.build(), 52 + 44, [](Span p) { return failure(parse_infz(p, ORIGIN)); }});
  AdcpPacket adcp;
  adcp.samples = Bytes(1376, 3);
  // Samples are optional to the parser: the 36-byte header by itself is accepted.
  out.push_back({"ADCP", adcp.build(), 36, [](Span p) { return failure(parse_adcp(p, ORIGIN)); }});
  // 642 bins of two bytes make the 1284.
  out.push_back({"ADCS", AdcsPacket{}.build(), 46 + 1284, [](Span p) { return failure(parse_adcs(p, ORIGIN)); }});
  out.push_back({"panic", PanicPacket{}.build(), 36, [](Span p) { return failure(parse_panic(p, ORIGIN)); }});
  return out;
}

TEST(ShortPackets, EveryTruncationIsRefusedWithAPacketError) {
  for (const Format& f : formats()) {
    ASSERT_GE(f.packet.size(), f.minimum) << f.name;
    // The range includes length 0, an empty span, and the full packet.
    for (std::size_t length = 0; length <= f.packet.size(); ++length) {
      const Bytes prefix(f.packet.begin(), f.packet.begin() + static_cast<std::ptrdiff_t>(length));
      const std::optional<ParserError> error = f.decode(prefix);
      if (length >= f.minimum) {
        ASSERT_FALSE(error.has_value()) << f.name << " at " << length << ": " << report(*error);
        continue;
      }
      ASSERT_TRUE(error.has_value()) << f.name << " accepted " << length << " bytes";
      // A refusal for another reason, such as a signature or point size mismatch, fails the test:
      // the length has to be checked before the fields that the cut removed.
      const bool packet_error = *error == PacketError::Kind::InvalidHeaderLength ||
                                *error == PacketError::Kind::InvalidPayloadLength ||
                                *error == ParserError::Kind::DecompressionError;
      ASSERT_TRUE(packet_error) << f.name << " at " << length << ": " << report(*error);
    }
  }
}

// Each packet holds three points but announces 65535. For the first case that means 54 bytes where
// 655374 are needed, so the parser has to compare the count with the bytes before it reads points.
TEST(ShortPackets, CountsAboveTheBytesAreRefused) {
  const struct {
    const char* name;
    Bytes packet;
    Decode decode;
  } cases[] = {
      {"STDV 65535 points", StdvPacket{.points = std::vector<StdvPoint>(3), .point_count = 65535}.build(),
       [](Span p) {
         SequenceTable s;
         return failure(parse_stdv(p, ORIGIN, s));
       }},
      {"SRAX 65535 points", SraxPacket{.points = std::vector<SraxPoint>(3), .point_count = 65535}.build(),
       [](Span p) { return failure(parse_srax(p, ORIGIN)); }},
      {"HRAD 65535 points", HradPacket{.points = std::vector<HradPoint>(3), .trailer = std::nullopt, .point_count = 65535}.build(),
       [](Span p) {
         HradAssembler a;
         return failure(a.push(p, ORIGIN, nullptr));
       }},
  };
  for (const auto& c : cases) {
    const auto error = c.decode(c.packet);
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_TRUE(*error == PacketError::Kind::InvalidPayloadLength) << c.name << ": " << report(*error);
  }
}

}  // namespace
}  // namespace orvane::packet
