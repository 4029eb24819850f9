// The one way into the TOML library for every configuration text. The text is
// untrusted (it comes from the host), and the library mishandles some texts:
// it reads past its buffer on invalid UTF-8, recurses once per level of
// nesting, takes long on deeply dotted keys and on long lines holding many
// keys or values (it rescans the whole line for each), and clamps or
// overflows integers outside the signed 64-bit range. `parse_toml_text`
// refuses all of these in one linear pre-scan before the library sees the
// text; no reader calls the library's parser itself.
#pragma once

#include <string_view>

#include <toml.hpp>
#include <tsl/ordered_map.h>

#include <orvane/config/parse_error.hpp>
#include <orvane/runtime/result.hpp>

namespace orvane::config {

/// Tables keep the order of the text when read and their insertion order
/// when written.
using TomlValue = toml::basic_value<toml::discard_comments, tsl::ordered_map>;
using TomlTable = TomlValue::table_type;
using TomlArray = TomlValue::array_type;

/// Texts nesting deeper than this (arrays, inline tables, dotted keys and
/// header keys on one path) are refused with "nesting deeper than 64 levels".
inline constexpr int kMaxNesting = 64;
/// Longer binary integers are refused with "binary integer longer than 62
/// digits": the library's reader of them overflows from 63 digits on, even
/// for leading zeros.
inline constexpr int kMaxBinaryDigits = 62;

/// Which integer literals a text may hold.
enum class IntegerRange {
  /// -2^63 to 2^63 - 1.
  Signed64,
  /// -2^63 to 2^64 - 1: for texts whose integers are unsigned 64-bit values;
  /// `read_unsigned` reads those beyond the signed range exactly.
  Unsigned64,
};

/// Parses a whole configuration text. Refused before parsing: bytes that are
/// not UTF-8 ("not valid UTF-8"), nesting beyond `kMaxNesting`, binary
/// integers beyond `kMaxBinaryDigits` and integer literals outside `range` in
/// any base ("integer out of the signed 64-bit range", or for `Unsigned64`
/// "integer out of the 64-bit range") and
/// lines whose length times the keys and values on them add up to more work
/// than a configuration needs ("too many keys and values on long lines"),
/// each at its position. Malformed TOML and keys given twice fail with the
/// library's message and position.
Result<TomlValue, ConfigParseError> parse_toml_text(std::string_view text,
                                                    IntegerRange range = IntegerRange::Signed64);

}  // namespace orvane::config
