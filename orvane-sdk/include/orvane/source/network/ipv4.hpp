// IPv4 addresses as 32-bit numbers with the first octet most significant
// (192.168.1.100 is 0xC0A80164), the form every sensor handle is built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

/// Strict dotted-decimal: four numbers 0 to 255, no leading zeros, signs or
/// blanks, at most 15 characters.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

std::string format_ipv4(std::uint32_t address);

/// True for a multicast group address, 224.0.0.0 to 239.255.255.255.
constexpr bool is_ipv4_multicast(std::uint32_t address) noexcept { return (address >> 28) == 0xE; }

}  // namespace orvane
