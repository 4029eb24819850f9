// ParserManagerConfig: the `parser` table of the configuration, how it is
// read from TOML, and the writing of its per-parser tables as a text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orvane/config/parse_error.hpp>
#include <orvane/config/toml.hpp>
#include <orvane/runtime/result.hpp>

namespace orvane {

struct ParserManagerConfig {
  /// The names of the parsers to start.
  std::optional<std::vector<std::string>> init_list;
  /// Every other key of the table, in the order of the text.
  std::optional<config::TomlTable> parser_tables;

  /// The parsers started when the configuration has no `parser` table.
  static ParserManagerConfig default_config();
};

/// Reads a `parser` table. Anything but a table is a type error expecting
/// "struct ParserManagerConfig"; `init_list` must be an array of strings.
/// Integers anywhere in the table must be written within the signed 64-bit
/// range: the TOML reader would clamp them silently, and a clamped sensor
/// handle would pass the settings on to another sensor.
Result<ParserManagerConfig, ConfigParseError> read_parser_manager_config(const config::TomlValue& value);

/// Reads the top-level key `parser` of a whole configuration text; nothing
/// when the text has no such key. Other keys are not looked at.
Result<std::optional<ParserManagerConfig>, ConfigParseError> read_parser_section(std::string_view text);

/// The tables as a TOML document: each key becomes a top-level key.
std::string write_parser_tables(const config::TomlTable& tables);

}  // namespace orvane
