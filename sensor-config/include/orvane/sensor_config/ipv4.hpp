// An IPv4 address held as its four octets in network order.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace orvane::sensor_config {

struct Ipv4Addr {
  std::array<std::uint8_t, 4> octets{};

  constexpr Ipv4Addr() = default;
  constexpr Ipv4Addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) : octets{a, b, c, d} {}
  constexpr explicit Ipv4Addr(std::array<std::uint8_t, 4> o) : octets(o) {}

  /// From a number whose most significant byte is the first octet.
  static constexpr Ipv4Addr from_u32(std::uint32_t v) {
    return Ipv4Addr(static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                    static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v));
  }
  /// The number whose most significant byte is the first octet.
  constexpr std::uint32_t to_u32() const {
    return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) | (std::uint32_t{octets[2]} << 8) |
           std::uint32_t{octets[3]};
  }

  /// Dotted decimal, "192.168.1.10".
  std::string to_string() const {
    return std::to_string(octets[0]) + '.' + std::to_string(octets[1]) + '.' + std::to_string(octets[2]) + '.' +
           std::to_string(octets[3]);
  }

  friend constexpr auto operator<=>(const Ipv4Addr&, const Ipv4Addr&) = default;
};

}  // namespace orvane::sensor_config
