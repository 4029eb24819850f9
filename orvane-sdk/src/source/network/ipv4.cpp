#include "orvane/source/network/ipv4.hpp"

namespace orvane {

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::uint32_t address = 0;
  int octets = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    std::uint32_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
      // Checked after each digit, so value never exceeds 2559 and cannot wrap.
      if (value > 255) return std::nullopt;
      ++i;
    }
    const std::size_t digits = i - start;
    // Refuses an empty octet and a leading zero: "0" passes, "01" does not.
    if (digits == 0 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address = (address << 8) | value;
    if (++octets == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  // Refuses anything after the fourth octet, as in "1.2.3.4.".
  if (i != text.size()) return std::nullopt;
  return address;
}

std::string format_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

}  // namespace orvane
