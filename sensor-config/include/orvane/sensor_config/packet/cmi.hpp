// The `@CMI` request packet: its builder and the format's parse errors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orvane/runtime/error.hpp>

namespace orvane::sensor_config::packet {

inline constexpr std::uint16_t kCmiGet = 1;
inline constexpr std::uint16_t kCmiSet = 2;
inline constexpr std::uint16_t kCmiType3 = 3;
inline constexpr std::uint16_t kCmiReboot = 4;
inline constexpr std::uint16_t kCmiType5 = 5;

/// One key of a get request with its requested length (a set uses the key only).
struct CmiSegment {
  std::uint32_t key = 0;
  std::uint16_t length = 0;
  friend bool operator==(const CmiSegment&, const CmiSegment&) = default;
};

/// The description of one `@CMI` request; owns its lists.
struct CmiBuilder {
  std::uint16_t command_type = kCmiGet;
  std::uint32_t header_4 = 1;
  std::uint32_t header_12 = 0;
  std::vector<CmiSegment> segments;
  /// Values of a set request, in key order.
  std::vector<std::vector<std::uint8_t>> values;
  std::array<std::uint8_t, 12> body_type3{};
  std::uint8_t reboot_type = 0;
  std::uint16_t value_type5 = 0;
  std::optional<std::vector<std::uint8_t>> payload;  // command type 5

  /// Adds one key to a get request; a builder that was set to another command
  /// type loses the keys it had.
  CmiBuilder& get(std::uint32_t key, std::uint16_t length) &;
  CmiBuilder&& get(std::uint32_t key, std::uint16_t length) &&;

  /// The complete packet; the builder is consumed. A set value or type-5
  /// payload longer than 65,535 bytes cannot be described by its 16-bit
  /// length: std::length_error.
  std::vector<std::uint8_t> build() &&;
};

/// A malformed `@CMI` packet or reply.
class CmiError final : public Error {
 public:
  enum class Kind : std::uint8_t {
    BufferTooSmall = 0,
    InvalidSignature = 1,
    InvalidCommandType = 2,
    InvalidRebootType = 3,
  };

  static CmiError buffer_too_small() { return CmiError(Kind::BufferTooSmall, 0); }
  static CmiError invalid_signature(std::uint32_t signature) { return CmiError(Kind::InvalidSignature, signature); }
  static CmiError invalid_command_type(std::uint16_t type) { return CmiError(Kind::InvalidCommandType, type); }
  static CmiError invalid_reboot_type(std::uint8_t type) { return CmiError(Kind::InvalidRebootType, type); }

  Kind kind() const noexcept { return kind_; }
  std::uint32_t value() const noexcept { return value_; }
  std::string_view name() const noexcept;
  /// The variant name, with its value in parentheses when it has one.
  std::string debug() const;
  std::string message() const override;

  friend bool operator==(const CmiError& a, const CmiError& b) noexcept { return a.kind_ == b.kind_ && a.value_ == b.value_; }

 private:
  CmiError(Kind kind, std::uint32_t value) : kind_(kind), value_(value) {}
  Kind kind_;
  std::uint32_t value_;
};

}  // namespace orvane::sensor_config::packet
