// Checking that text is UTF-8: every reader of text from outside (configuration
// texts, calibration files, files found for a sensor) applies the same rules.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane {

/// Where the first byte sequence that is not UTF-8 starts, or npos. The byte
/// ranges are those of RFC 3629: no overlong forms, no surrogates, nothing
/// above U+10FFFF, no sequence cut short by the end.
std::size_t first_invalid_utf8(std::string_view text) noexcept;

/// Whether the whole text is UTF-8 by those rules.
inline bool is_valid_utf8(std::string_view text) noexcept {
  return first_invalid_utf8(text) == std::string_view::npos;
}

}  // namespace orvane
