// The request packets byte by byte, against the worked vectors and the size
// and CRC-coverage rules of each form.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include <orvane/sensor_config/packet/cmd.hpp>
#include <orvane/sensor_config/packet/cmi.hpp>
#include <orvane/sensor_config/sensor_scan/sensor_info.hpp>

#include "bytes.hpp"

namespace orvane::sensor_config::packet {
namespace {

using test::ascii;
using test::Bytes;
using test::hex;

// A register that starts at zero stays at zero over zero bytes, so six of them give the same
// result as no input at all. The discovery request below relies on this: its CRC field is zero
// although it is computed.
TEST(CmdCrc, CheckValues) {
  struct Case {
    const char* name;
    Bytes input;
    std::uint16_t crc;
  };
  const Case cases[] = {
      {"123456789", ascii("123456789"), 0xCF9C},
      {"abc", ascii("abc"), 0x98AA},
      {"six zero bytes", Bytes(6, 0), 0x0000},
      {"no bytes", {}, 0x0000},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd_crc16(c.input), c.crc) << c.name;
}

TEST(CmdBuilder, DiscoveryRequestIsTheWorkedVector) {
  // The covered bytes, 16 to 21, are all zero here, which is why the CRC at bytes 14 and 15 is
  // zero too.
  const Bytes expected = hex("40 43 4D 44 01 00 00 00 01 00 05 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(sensor_scan::BasicSensorInfo::cmd(), expected);
}

TEST(CmiBuilder, DiscoveryRequestIsTheWorkedVector) {
  // Five keys follow the count at byte 16, six bytes each: a 32-bit key and a 16-bit length of 4,
  // both little-endian. That gives 18 + 5 * 6 = 48 bytes. The key order is part of the vector:
  // 0x40000008 comes before 0x40000004.
  const Bytes expected = hex(
      "40 43 4D 49 01 00 00 00 01 00 00 00 00 00 00 00 05 00 "
      "00 00 00 40 04 00 08 00 00 40 04 00 04 00 00 40 04 00 0C 0A 00 40 04 00 14 00 00 40 04 00");
  EXPECT_EQ(sensor_scan::BasicSensorInfo::cmi(), expected);
}

// Each form: the packet's length, where the payload sits, and which bytes the CRC covers.
TEST(CmdBuilder, FormsAndCrcCoverage) {
  const Bytes payload = hex("AA BB CC");
  // A payload that is set but empty is a different state from one never set. Some of the fill
  // functions capture both buffers by reference, so they must outlive the cases.
  const Bytes empty;
  struct Case {
    const char* name;
    std::function<void(CmdBuilder&)> fill;
    Bytes expected_without_crc;  // bytes 14 and 15 are the CRC
    // A half-open range of packet offsets: 16 and 22 cover the six bytes 16 to 21.
    std::size_t crc_from, crc_to;
  };
  const Case cases[] = {
      {"ordinary without payload",
       [](CmdBuilder& b) {
         b.command_type = 7;
         // Each header field is named after its byte offset. The bytes within a value differ, so a
         // wrong byte order or a misplaced field shows up: 0x01020304 must appear as 04 03 02 01
         // from byte 4.
         b.header_4 = 0x01020304;
         b.header_10 = 0x0506;
         b.header_12 = 0x0708;
         b.header_16 = 0x090A0B0C;
         b.header_20 = 0x0D0E;
       },
       hex("40 43 4D 44 04 03 02 01 07 00 06 05 08 07 00 00 0C 0B 0A 09 0E 0D"), 16, 22},
      {"ordinary with payload",
       [&](CmdBuilder& b) {
         // This form has no length field. The payload starts straight after the 22-byte header and
         // the CRC runs on to its end at 25.
         b.command_type = 2;
         b.header_16 = 0x11;
         b.payload = payload;
       },
       hex("40 43 4D 44 00 00 00 00 02 00 00 00 00 00 00 00 11 00 00 00 00 00 AA BB CC"), 16, 25},
      {"type 28 with payload",
       [&](CmdBuilder& b) {
         // Here the header is shorter: a 16-bit value at byte 16, the payload's length at 18 and
         // the payload from 20, so three payload bytes end at 23.
         b.command_type = 28;
         b.header_10 = 0xFFFF;  // not used by this form
         b.header_12 = 0x0201;
         b.header_16_type28 = 0x3412;
         b.payload = payload;
       },
       hex("40 43 4D 44 00 00 00 00 1C 00 00 00 01 02 00 00 12 34 03 00 AA BB CC"), 16, 23},
      {"type 28 with an empty payload",
       [&](CmdBuilder& b) {
         b.command_type = 28;
         b.header_16_type28 = 0x3412;
         // The packet has the same 20 bytes as the next case apart from its CRC, which covers the
         // zero length at bytes 18 and 19 here and stops at 18 there.
         b.payload = empty;
       },
       hex("40 43 4D 44 00 00 00 00 1C 00 00 00 00 00 00 00 12 34 00 00"), 16, 20},
      {"type 28 without payload: the zero length is not covered",
       [](CmdBuilder& b) {
         b.command_type = 28;
         b.header_16_type28 = 0x3412;
       },
       hex("40 43 4D 44 00 00 00 00 1C 00 00 00 00 00 00 00 12 34 00 00"), 16, 18},
  };
  for (const auto& c : cases) {
    CmdBuilder builder;
    c.fill(builder);
    Bytes packet = builder.build();
    // This has to stop the test on a mismatch, because taking the CRC's subspan from a packet that
    // is too short would be undefined.
    ASSERT_EQ(packet.size(), c.expected_without_crc.size()) << c.name;
    const std::uint16_t crc = cmd_crc16(std::span(packet).subspan(c.crc_from, c.crc_to - c.crc_from));
    EXPECT_EQ(packet[14] | (packet[15] << 8), crc) << c.name;
    // The CRC has been checked by now, so it is blanked to let the rest be compared with bytes
    // written without it.
    packet[14] = packet[15] = 0;
    EXPECT_EQ(packet, c.expected_without_crc) << c.name;
  }
}

TEST(CmdBuilder, Type28CrcDependsOnWhetherAnEmptyPayloadIsPresent) {
  const Bytes empty;
  CmdBuilder absent;
  absent.command_type = 28;
  absent.header_16_type28 = 0x3412;
  // Copied before the payload is set, so the payload's presence is the only difference between the
  // two builders.
  CmdBuilder present = absent;
  present.payload = empty;
  EXPECT_NE(absent.build(), present.build());
}

TEST(CmdBuilder, RefusesAType28PayloadItsLengthFieldCannotHold) {
  // One byte more than the 65535 that a 16-bit length can express.
  const Bytes big(0x10000, 1);
  CmdBuilder builder;
  builder.command_type = 28;
  builder.payload = big;
  EXPECT_THROW((void)builder.build(), std::length_error);
}

// Repeated calls to get accumulate keys as long as the command type stays kCmiGet. With n = 0 get
// is not called, so the builder keeps its defaults.
CmiBuilder get_with_keys(int n) {
  CmiBuilder b;
  for (int i = 0; i < n; ++i) b.get(0x40000000U + static_cast<std::uint32_t>(i), 4);
  return b;
}

TEST(CmiBuilder, GetSizeGrowsPastTheMinimumFromThreeKeys) {
  // The size is 18 + 6 * keys, but at least 32: two keys need 30 and are padded to 32, three need
  // 36.
  const std::pair<int, std::size_t> cases[] = {{0, 32}, {1, 32}, {2, 32}, {3, 36}, {5, 48}};
  for (auto [keys, size] : cases) {
    Bytes packet = get_with_keys(keys).build();
    EXPECT_EQ(packet.size(), size) << keys << " keys";
    EXPECT_EQ(packet[16], keys) << keys << " keys";
  }
}

TEST(CmiBuilder, Bodies) {
  struct Case {
    const char* name;
    std::function<CmiBuilder()> make;
    Bytes expected;
  };
  const Case cases[] = {
      {"set writes one segment per key that has a value; sized from every key and value",
       [] {
         CmiBuilder b;
         b.command_type = kCmiSet;
         b.header_4 = 0x0A;
         // The written length is that of the value, 3, and the 9 given with the key is ignored.
         // The size still counts both keys, 18 + 2 * 6 + 3 = 33, so the second key's six bytes
         // stay zero at the end.
         b.segments = {{0x11223344, 9}, {0x55667788, 9}};
         b.values = {hex("01 02 03")};
         return b;
       },
       hex("40 43 4D 49 0A 00 00 00 02 00 00 00 00 00 00 00 01 00 44 33 22 11 03 00 01 02 03 "
           "00 00 00 00 00 00")},
      {"set longer than the minimum",
       [] {
         CmiBuilder b;
         b.command_type = kCmiSet;
         // Keys and values are paired by position. The size is 18 + 2 * (6 + 6) = 42.
         b.segments = {{1, 0}, {2, 0}};
         b.values = {hex("AA AA AA AA AA AA"), hex("BB BB BB BB BB BB")};
         return b;
       },
       hex("40 43 4D 49 01 00 00 00 02 00 00 00 00 00 00 00 02 00 01 00 00 00 06 00 AA AA AA AA AA AA "
           "02 00 00 00 06 00 BB BB BB BB BB BB")},
      {"type 3",
       [] {
         CmiBuilder b;
         b.command_type = kCmiType3;
         b.header_12 = 0x01020304;
         b.body_type3 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
         return b;
       },
       hex("40 43 4D 49 01 00 00 00 03 00 00 00 04 03 02 01 01 02 03 04 05 06 07 08 09 0A 0B 0C")},
      {"reboot",
       [] {
         CmiBuilder b;
         b.command_type = kCmiReboot;
         b.reboot_type = 7;
         return b;
       },
       hex("40 43 4D 49 01 00 00 00 04 00 00 00 00 00 00 00 07")},
      {"type 5 without payload",
       [] {
         CmiBuilder b;
         b.command_type = kCmiType5;
         // The length at byte 18 is written even without a payload, as zero.
         b.value_type5 = 0x0201;
         return b;
       },
       hex("40 43 4D 49 01 00 00 00 05 00 00 00 00 00 00 00 01 02 00 00")},
      {"type 5 with payload",
       [] {
         CmiBuilder b;
         b.command_type = kCmiType5;
         b.value_type5 = 0x0201;
         b.payload = hex("EE FF");
         return b;
       },
       hex("40 43 4D 49 01 00 00 00 05 00 00 00 00 00 00 00 01 02 02 00 EE FF")},
      {"type 0 is the header alone",
       [] {
         CmiBuilder b = get_with_keys(2);
         // Assigned after the keys are added, because get sets the type to kCmiGet. The two keys
         // are then left out of the packet.
         b.command_type = 0;
         return b;
       },
       hex("40 43 4D 49 01 00 00 00 00 00 00 00 00 00 00 00")},
      {"type 9 is the header alone",
       [] {
         CmiBuilder b;
         b.command_type = 9;
         return b;
       },
       hex("40 43 4D 49 01 00 00 00 09 00 00 00 00 00 00 00")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.make().build(), c.expected) << c.name;
}

TEST(CmiBuilder, AGetKeyAfterAnotherCommandTypeDiscardsTheEarlierKeys) {
  CmiBuilder b = get_with_keys(3);
  b.command_type = kCmiSet;
  // The type is no longer kCmiGet at this call, so get restores it and starts a new list: the
  // three earlier keys go and only 0xCAFE remains.
  b.get(0xCAFE, 2);
  EXPECT_EQ(b.command_type, kCmiGet);
  EXPECT_EQ(b.segments, (std::vector<CmiSegment>{{0xCAFE, 2}}));
}

TEST(CmiBuilder, RefusesASetValueItsLengthFieldCannotHold) {
  CmiBuilder b;
  b.command_type = kCmiSet;
  b.segments = {{1, 0}};
  // The limit applies to each value's own 16-bit length, so a single value of 65536 bytes is
  // enough to be refused.
  b.values = {Bytes(0x10000, 0)};
  EXPECT_THROW((void)std::move(b).build(), std::length_error);
}

struct ErrorCase {
  std::string message, debug;
  const char* expected_message;
  const char* expected_debug;
};

// CmiError and CmdError are separate types, so their texts are taken here and both kinds fit in
// one table.
template <class E>
ErrorCase row(const E& e, const char* message, const char* debug) {
  return {e.message(), e.debug(), message, debug};
}

TEST(FormatErrors, MessagesAndDebugForms) {
  // The signature's message shows it as eight hex digits, while the debug form uses decimal:
  // 0x1A2B is 6699.
  const ErrorCase cases[] = {
      row(CmiError::buffer_too_small(), "buffer is not large enough to hold the command", "BufferTooSmall"),
      row(CmiError::invalid_signature(0x1A2B), "unknown signature 00001a2b", "InvalidSignature(6699)"),
      row(CmiError::invalid_command_type(9), "command type 9 is not supported", "InvalidCommandType(9)"),
      row(CmiError::invalid_reboot_type(200), "reboot type 200 is not supported", "InvalidRebootType(200)"),
      // The @CMD errors have no message of their own.
      row(CmdError::buffer_too_small(), "BufferTooSmall", "BufferTooSmall"),
      row(CmdError::invalid_signature(7), "InvalidSignature(7)", "InvalidSignature(7)"),
      row(CmdError::invalid_command_flags(3), "InvalidCommandFlags(3)", "InvalidCommandFlags(3)"),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message, c.expected_message);
    EXPECT_EQ(c.debug, c.expected_debug);
  }
}

}  // namespace
}  // namespace orvane::sensor_config::packet
