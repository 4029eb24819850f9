// A linear pre-pass over a configuration text that refuses what the TOML
// library cannot take safely: invalid UTF-8 (it reads past its buffer while
// reporting it), deep nesting (it recurses once per level, and a few thousand
// levels overflow the stack), long binary integers (its reader of them
// overflows a signed integer from 63 digits on) and integer literals outside
// the 64-bit range the caller allows (it clamps them silently).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/config/config_text.hpp"
#include "orvane/config/parse_error.hpp"

namespace orvane::config::detail {

/// The error for the first place that breaks a limit, or nothing.
std::optional<ConfigParseError> check_reader_limits(std::string_view text, IntegerRange range);

/// The position of a byte offset in text.
TextPosition position_at(std::string_view text, std::size_t offset);

/// A position as shown to people: the line without its carriage return, and
/// the first line without a byte order mark (the column moves with it).
TextPosition make_position(std::uint32_t line, std::uint32_t column, std::string line_text);

}  // namespace orvane::config::detail
