// Byte strings for the tests, written as hexadecimal text.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::sensor_config::test {

using Bytes = std::vector<std::uint8_t>;

/// "40 43 4D 44" → {0x40, 0x43, 0x4D, 0x44}.
inline Bytes hex(std::string_view text) {
  // Any run of white space separates bytes, and empty text gives no bytes. std::stoul throws on a
  // word that does not start as hexadecimal.
  Bytes out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

inline Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Low byte first: 0x1234 is stored as 34 12. The vector must already hold at + 2 bytes, as nothing
// grows it.
inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Low half first, so 0x11223344 becomes 44 33 22 11.
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace orvane::sensor_config::test
