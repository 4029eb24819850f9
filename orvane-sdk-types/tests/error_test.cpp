/*
 * Pins the exact text, name and cause of packet and parser errors, so a reworded message fails
 * here. The tests build an error, read it directly, then wrap it in a ParserError and compare what
 * report gives, which joins a message and its cause with a colon and a space.
 */
#include <gtest/gtest.h>

#include <orvane/packet/error.hpp>

namespace orvane::packet {
namespace {

TEST(PacketError, MessagesAreFixedPerKind) {
  // Custom has no row: its text comes from the error it wraps.
  const struct {
    PacketError::Kind kind;
    const char* message;
  } cases[] = {
      {PacketError::Kind::InvalidHeaderLength, "packet is not long enough for the expected header"},
      {PacketError::Kind::UnexpectedSignature, "packet signature is not expected"},
      {PacketError::Kind::UnexpectedHeaderVersion, "packet header version is not expected"},
      {PacketError::Kind::UnexpectedPointVersion, "point version is not expected"},
      {PacketError::Kind::UnexpectedPointSize, "point size is not expected"},
      {PacketError::Kind::InvalidPayloadLength, "payload is not long enough for the expected point count"},
      {PacketError::Kind::DecompressionError, "could not decompress HLZ4 packet"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PacketError(c.kind).message(), c.message);
    // A parser error around a layout failure shows the layout's message alone.
    EXPECT_EQ(report(ParserError(c.kind)), c.message);
  }
}

TEST(PacketError, CustomShowsExactlyTheWrappedMessageAndItsCause) {
  auto cause = box_error(MessageError("disk on fire"));
  const PacketError custom = PacketError::custom(box_error(MessageError("bad block", cause)));
  EXPECT_EQ(custom.message(), "bad block");
  EXPECT_EQ(custom.name(), "Custom");
  // An ASSERT, because the next line dereferences the cause.
  ASSERT_NE(custom.cause(), nullptr);
  EXPECT_EQ(custom.cause()->message(), "disk on fire");
  EXPECT_EQ(report(ParserError(custom)), "bad block: disk on fire");
  // The kind alone leaves nothing to wrap, so construction throws.
  EXPECT_THROW(PacketError{PacketError::Kind::Custom}, std::logic_error);
}

TEST(ParserError, MessagesAndCauses) {
  EXPECT_EQ(report(ParserError::missing_packet()), "missing packet");
  EXPECT_EQ(report(ParserError::decompression(Lz4Error(0, 65536))),
            "lz4 decompression failed: the LZ4 block is empty");
  EXPECT_EQ(report(ParserError::unrecognized_parser("Foo")), "unrecognized parser: Foo");
  const auto io = std::make_error_code(std::errc::no_such_file_or_directory);
  // The system's text differs between platforms, so it is compared with the code's own message and
  // not with a literal.
  EXPECT_EQ(report(ParserError::file(io)), io.message());
  EXPECT_EQ(ParserError::missing_packet().name(), "MissingPacket");
  // The name is that of the wrapping kind, not UnexpectedSignature.
  EXPECT_EQ(ParserError(PacketError::Kind::UnexpectedSignature).name(), "PacketError");
}

}  // namespace
}  // namespace orvane::packet
