// The helpers every reader of a configuration text shares: positions of
// values, and the wording of type and range errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <orvane/config/config_text.hpp>
#include <orvane/config/parse_error.hpp>
#include <orvane/runtime/result.hpp>

namespace orvane::config {

/// A table as a TOML text that `parse_toml_text` reads back as the same
/// values, in time linear in its size: tables under headers, strings on one
/// line, array elements one per line. (The TOML library's writer splits long
/// strings with line-ending backslashes, which drop the blanks after each
/// split, and takes time exponential in the depth of arrays of tables.)
std::string format_toml_text(const TomlTable& table);

/// The contents of a table that stands under the dotted path `path` of a
/// larger document, without a header of its own: its keys, then its tables
/// under `[path.key]` (arrays of tables under `[[path.key]]`).
std::string format_toml_contents(std::span<const std::string> path, const TomlTable& table);

/// A value as `format_toml_text` writes it after "key = ": strings on one line,
/// array elements one per line, tables inline.
std::string format_toml_value(const TomlValue& value);

/// Where a value parsed by `parse_toml_text` stands in its text; nothing for
/// a value built in code.
std::optional<TextPosition> position_of(const TomlValue& value);

/// An error with `reason` at the position of `value`.
ConfigParseError error_at(const TomlValue& value, std::string reason);

/// The value as a type error names it: `string "x"` (escaped), integer `5`,
/// floating point `1.5`, boolean `true`, datetime `1979-05-27`, `sequence`
/// for an array and `map` for a table (backquotes as shown).
std::string describe_value(const TomlValue& value);

/// "invalid type: <describe_value(found)>, expected <expected>" at `found`.
ConfigParseError invalid_type(const TomlValue& found, std::string_view expected);

/// An integer value as written in the text. Nothing when the literal lies
/// outside the signed 64-bit range, which the TOML library would clamp
/// silently (`parse_toml_text` already refuses such texts).
std::optional<std::int64_t> exact_integer(const TomlValue& value);

/// An integer value in decimal as written, also outside the 64-bit range.
std::string integer_text(const TomlValue& value);

/// An integer in [min, max]. Otherwise the type error, or "invalid value:
/// integer `N`, expected <expected>".
Result<std::int64_t, ConfigParseError> read_integer(const TomlValue& value, std::int64_t min, std::int64_t max,
                                                    std::string_view expected);
/// An integer value from 0 to 2^64 - 1 as written in the text (see
/// `IntegerRange::Unsigned64`); nothing for a negative one or one beyond.
std::optional<std::uint64_t> exact_unsigned(const TomlValue& value);
/// An integer from 0 to 2^64 - 1. Otherwise the type error, or "invalid
/// value: integer `N`, expected <expected>".
Result<std::uint64_t, ConfigParseError> read_unsigned(const TomlValue& value, std::string_view expected);
/// A boolean, else the type error expecting "a boolean".
Result<bool, ConfigParseError> read_bool(const TomlValue& value);
/// A string taken as written, else the type error expecting "a string".
Result<std::string, ConfigParseError> read_string(const TomlValue& value);

}  // namespace orvane::config
