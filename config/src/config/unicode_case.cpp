/*
 * Changes the case of UTF-8 text by table lookup, one code point at a time. to_lower walks the
 * text with first_code_point and hands each code point to append_mapped, while append_upper does
 * the lookup for a single code point given by the caller. Results are appended to the caller's
 * string and may be longer or shorter than the input.
 */
#include <orvane/config/unicode_case.hpp>

#include <algorithm>
#include <span>

#include "config/unicode_case_tables.hpp"

namespace orvane::config {

namespace {

using detail::CaseExpansion;
using detail::CaseRun;

// Picks the sequence length by range. U+00E9 takes two bytes: 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
// 0xA9.
void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Both tables must be sorted by code point, or the binary searches miss entries. An expansion wins
// over a run, and a code point in neither is appended unchanged.
void append_mapped(char32_t cp, std::span<const CaseRun> runs, std::span<const CaseExpansion> expansions,
                   std::string& out) {
  const auto expansion = std::lower_bound(expansions.begin(), expansions.end(), cp,
                                          [](const CaseExpansion& e, char32_t c) { return e.code_point < c; });
  if (expansion != expansions.end() && expansion->code_point == cp) {
    out += expansion->mapped;
    return;
  }
  // The last run that starts at or before cp.
  const auto after =
      std::upper_bound(runs.begin(), runs.end(), cp, [](char32_t c, const CaseRun& r) { return c < r.first; });
  if (after != runs.begin()) {
    const CaseRun& run = *(after - 1);
    // A run covers only every stride-th code point: with first 0x100 and stride 2 it maps 0x102
    // but not 0x101.
    if (cp <= run.last && (cp - run.first) % run.stride == 0) {
      // Signed arithmetic, so that a negative delta moves the code point down.
      append_utf8(static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.delta), out);
      return;
    }
  }
  append_utf8(cp, out);
}

}  // namespace

// The text must not be empty. A broken or truncated sequence gives its first byte with length 1,
// so a caller always advances.
std::pair<char32_t, std::size_t> first_code_point(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || length > text.size()) return {lead, 1};
  char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {lead, 1};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return {cp, length};
}

void append_upper(char32_t cp, std::string& out) { append_mapped(cp, detail::kUpperRuns, detail::kUpperExpansions, out); }

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [cp, length] = first_code_point(text);
    // A real one-byte code point is below 0x80, so this pair can only mean a malformed byte.
    if (length == 1 && cp >= 0x80) {
      out += text.front();  // not UTF-8: kept as it is
    } else {
      append_mapped(cp, detail::kLowerRuns, detail::kLowerExpansions, out);
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace orvane::config
