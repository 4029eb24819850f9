// The `@CMD` request packet: its builder, the CRC-16 it carries, and the
// format's parse errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <orvane/runtime/error.hpp>

namespace orvane::sensor_config::packet {

/// Command type that selects the 20-byte header form.
inline constexpr std::uint16_t kCmdType28 = 28;

/// CRC-16 of `@CMD` packets: polynomial 0x755B bit-reflected (table from
/// 0xDAAE), initial value 0, no final XOR.
std::uint16_t cmd_crc16(std::span<const std::uint8_t> bytes) noexcept;

/// The description of one `@CMD` request; the payload is borrowed.
struct CmdBuilder {
  /// Absent and present-but-empty differ only for command type 28.
  std::optional<std::span<const std::uint8_t>> payload;
  std::uint16_t command_type = 0;
  std::uint32_t header_4 = 0;
  std::uint16_t header_10 = 0;  // ordinary form only
  std::uint16_t header_12 = 0;
  std::uint32_t header_16 = 0;  // ordinary form only
  std::uint16_t header_20 = 0;  // ordinary form only
  std::uint16_t header_16_type28 = 0;

  /// The complete packet. A type-28 payload longer than 65,535 bytes cannot be
  /// described by its 16-bit length: std::length_error.
  std::vector<std::uint8_t> build() const;
};

/// A malformed `@CMD` packet or reply. It has no message of its own: it prints
/// in its debugging form.
class CmdError final : public Error {
 public:
  enum class Kind : std::uint16_t {
    BufferTooSmall = 0,
    InvalidSignature = 1,
    InvalidCommandType = 2,
    InvalidCommandFlags = 3,
  };

  static CmdError buffer_too_small() { return CmdError(Kind::BufferTooSmall, 0); }
  static CmdError invalid_signature(std::uint32_t signature) { return CmdError(Kind::InvalidSignature, signature); }
  static CmdError invalid_command_type(std::uint16_t type) { return CmdError(Kind::InvalidCommandType, type); }
  static CmdError invalid_command_flags(std::uint16_t flags) { return CmdError(Kind::InvalidCommandFlags, flags); }

  Kind kind() const noexcept { return kind_; }
  /// The value the variant carries (0 for `BufferTooSmall`).
  std::uint32_t value() const noexcept { return value_; }
  std::string_view name() const noexcept;
  /// "InvalidSignature(1234)", or the bare name.
  std::string debug() const;
  std::string message() const override { return debug(); }

  friend bool operator==(const CmdError& a, const CmdError& b) noexcept { return a.kind_ == b.kind_ && a.value_ == b.value_; }

 private:
  CmdError(Kind kind, std::uint32_t value) : kind_(kind), value_(value) {}
  Kind kind_;
  std::uint32_t value_;
};

}  // namespace orvane::sensor_config::packet
