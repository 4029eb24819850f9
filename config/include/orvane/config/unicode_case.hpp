// Full Unicode case mappings (one code point may become several), for the
// names the configuration readers derive from configured texts: display names
// of configuration keys and parser names folded before they are looked up.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace orvane::config {

/// The first code point of `text` (not empty) and its length in bytes; a
/// malformed start yields its lead byte as a code point of length one.
std::pair<char32_t, std::size_t> first_code_point(std::string_view text);

/// Appends the UTF-8 upper-case form of `cp` (a sharp s gives two capital S);
/// a code point without one is appended unchanged.
void append_upper(char32_t cp, std::string& out);

/// `text` with every code point replaced by its lower-case form; bytes that
/// are not valid UTF-8 are kept as they are.
std::string to_lower(std::string_view text);

}  // namespace orvane::config
