// Lossy UTF-8 decoding of the host's strings.
#include "text.hpp"

#include <cstring>
#include <string_view>

namespace orvane::cffi {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How the start of `s` reads: a well-formed sequence of `length` bytes, or an
// ill-formed one whose maximal valid prefix covers `length` bytes (replaced
// by one U+FFFD, as the Unicode standard recommends).
struct Step {
  bool valid;
  std::size_t length;
};

Step next_step(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {true, 1};
  std::size_t len = 0;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {false, 1};
  }
  std::size_t i = 1;
  for (; i < len && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned min = i == 1 ? lo : 0x80;
    const unsigned max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
  }
  return {i == len, i};
}

}  // namespace

std::string utf8_lossy(const char* text) {
  std::string_view in(text, std::strlen(text));
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    const auto step = next_step(in);
    if (step.valid) {
      out.append(in.substr(0, step.length));
    } else {
      out.append(kReplacement);
    }
    in.remove_prefix(step.length);
  }
  return out;
}

}  // namespace orvane::cffi
