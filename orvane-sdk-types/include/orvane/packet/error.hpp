// The errors of the packet layouts (`PacketError`) and of parser operations
// (`ParserError`), each with fixed messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <orvane/runtime/error.hpp>

namespace orvane::packet {

/// The failure of one packet layout.
class PacketError final : public Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidHeaderLength,
    UnexpectedSignature,
    UnexpectedHeaderVersion,
    UnexpectedPointVersion,
    UnexpectedPointSize,
    InvalidPayloadLength,
    DecompressionError,
    Custom,
  };

  /// Any kind but `Custom`, which needs the error it wraps (see `custom`).
  explicit PacketError(Kind kind);
  static PacketError custom(BoxedError inner);

  Kind kind() const noexcept { return kind_; }
  /// The variant's name, as debug output shows it.
  std::string_view name() const noexcept;
  /// For `Custom`: the wrapped error.
  const BoxedError& inner() const noexcept { return inner_; }

  std::string message() const override;
  /// `Custom` is transparent: its cause is the wrapped error's cause.
  const Error* cause() const noexcept override;

  friend bool operator==(const PacketError& e, Kind k) noexcept { return e.kind_ == k; }

 private:
  PacketError(Kind kind, BoxedError inner) : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_;
  BoxedError inner_;
};

/// What the LZ4 block decoder reports for a block it rejects.
class Lz4Error final : public Error {
 public:
  /// `code` is the decoder's negative result, or 0 for an empty block.
  Lz4Error(int code, std::size_t capacity) : code_(code), capacity_(capacity) {}
  int code() const noexcept { return code_; }
  std::string message() const override;

 private:
  int code_;
  std::size_t capacity_;
};

/// The error of parser operations.
class ParserError final : public Error {
 public:
  enum class Kind : std::uint8_t {
    PacketError,
    MissingPacket,
    DecompressionError,
    FileError,
    UnrecognizedParser,
  };

  /// Wraps a layout failure; the usual way a decoder fails.
  ParserError(PacketError error);  // NOLINT(google-explicit-constructor)
  ParserError(PacketError::Kind kind) : ParserError(PacketError(kind)) {}  // NOLINT
  static ParserError missing_packet();
  static ParserError decompression(Lz4Error error);
  static ParserError file(std::error_code error);
  static ParserError unrecognized_parser(std::string name);

  Kind kind() const noexcept { return kind_; }
  std::string_view name() const noexcept;
  /// The wrapped layout failure, or null for other kinds.
  const PacketError* packet_error() const noexcept;
  /// The parser name of `UnrecognizedParser`.
  const std::string& parser_name() const noexcept { return text_; }
  const std::error_code& io_error() const noexcept { return io_; }

  std::string message() const override;
  const Error* cause() const noexcept override;

  /// True when this wraps a layout failure of the given kind.
  friend bool operator==(const ParserError& e, PacketError::Kind k) noexcept {
    const PacketError* p = e.packet_error();
    return p != nullptr && p->kind() == k;
  }
  friend bool operator==(const ParserError& e, Kind k) noexcept { return e.kind_ == k; }

 private:
  explicit ParserError(Kind kind) : kind_(kind) {}
  Kind kind_;
  BoxedError inner_;  // the PacketError or the decoder's error
  std::error_code io_;
  std::string text_;
};

}  // namespace orvane::packet
