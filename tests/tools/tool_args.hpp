// Command-line helpers shared by the dump tools.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace orvane::tools {

/// An unsigned number in decimal, hex (0x) or octal; refuses signs, empty
/// text, trailing characters and values that do not fit 64 bits.
inline bool parse_u64(const char* text, std::uint64_t& out) {
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace orvane::tools
