// The UTF-8 check every reader of outside text shares: the index of the first
// bad sequence, at the edges of each byte range of RFC 3629.
#include "orvane/runtime/utf8_text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

constexpr auto npos = std::string_view::npos;

struct Case {
  const char* what;
  std::string_view text;
  std::size_t first_invalid;
};

// A text with a NUL in it is given with its size.
const Case kCases[] = {
    {"empty", {"", 0}, npos},
    {"ASCII with a NUL", {"a\0b", 3}, npos},
    {"two bytes, lowest and highest", "\xC2\x80\xDF\xBF", npos},
    {"three bytes, E0 at its lowest", "\xE0\xA0\x80", npos},
    {"three bytes, last before the surrogates", "\xED\x9F\xBF", npos},
    {"three bytes, first after the surrogates", "\xEE\x80\x80", npos},
    {"four bytes, F0 at its lowest", "\xF0\x90\x80\x80", npos},
    {"four bytes, U+10FFFF", "\xF4\x8F\xBF\xBF", npos},
    {"overlong two bytes (C0)", "ab\xC0\x80", 2},
    {"overlong two bytes (C1)", "\xC1\xBF", 0},
    {"overlong three bytes", "x\xE0\x9F\xBF", 1},
    {"surrogate", "\xED\xA0\x80", 0},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0},
    {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
    {"lead byte F5", "\xF5\x80\x80\x80", 0},
    {"byte FF", "ok\xFF", 2},
    {"lone continuation byte", "\x80", 0},
    {"two-byte lead before ASCII", "\xC3(", 0},
    {"three bytes cut short by the end", "\xE2\x82", 0},
    {"four bytes cut short by the end", "a\xF0\x9F\x98", 1},
    {"bad third byte", "\xE2\x82(", 0},
    {"bad fourth byte", "\xF0\x9F\x98(", 0},
    {"the first of two bad places", "\xC3\xA9\xFF\xFF", 2},
};

TEST(Utf8Text, FirstInvalidSequence) {
  for (const auto& c : kCases) {
    EXPECT_EQ(orvane::first_invalid_utf8(c.text), c.first_invalid) << c.what;
    EXPECT_EQ(orvane::is_valid_utf8(c.text), c.first_invalid == npos) << c.what;
  }
}

}  // namespace
