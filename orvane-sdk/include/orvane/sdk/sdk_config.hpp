// The configuration text of the whole library: `parse_config_toml`, which
// turns a text into the `sdk` table the root actor keeps, and the typed record
// `SdkConfig` that the C interface keeps, edits and serializes into such a text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <orvane/config/parse_error.hpp>
#include <orvane/config/toml.hpp>
#include <orvane/runtime/result.hpp>

#include "orvane/source_manager/source_config.hpp"

namespace orvane {

/// The `parser` table: the parsers to start and the per-parser settings tables.
struct SdkParserConfig {
  /// Parser names, read once when the Sdk starts.
  std::optional<std::vector<std::string>> init_list{};
  /// Every other key of the table (normally tables such as `zenth`), in order.
  std::optional<config::TomlTable> parsers{};
  bool operator==(const SdkParserConfig&) const = default;
};

/// The `sensor` table.
struct SdkSensorConfig {
  /// Seconds after which an unseen sensor is dropped; negative: never.
  double timeout = 5.0;
  /// A directory of configuration-definition files, or "embedded".
  std::optional<std::string> config_defs{};
  bool operator==(const SdkSensorConfig&) const = default;
};

/// The contents of the `sdk` table, in the order they are written.
struct SdkConfigInner {
  bool allow_no_source = false;
  std::optional<std::vector<SourceConfig>> source{};
  std::optional<SdkParserConfig> parser{};
  std::optional<SdkSensorConfig> sensor{};
  bool operator==(const SdkConfigInner&) const = default;
};

/// The whole configuration: one table `sdk`. Copies are deep.
struct SdkConfig {
  SdkConfigInner sdk{};
  bool operator==(const SdkConfig&) const = default;
};

/// The configuration as text: "[sdk]", `allow_no_source`, then the sources as
/// `[[sdk.source]]` tables (or `source = []` for an empty list), "[sdk.parser]"
/// with `init_list` and the per-parser tables under `[sdk.parser.<name>]`, and
/// "[sdk.sensor]"; unset optional fields are left out. Cannot fail.
std::string serialize_config(const SdkConfig& config);

/// Reads a text written by `serialize_config` (or by hand) back into the
/// typed record. Besides the reader errors of `parse_config_toml`:
/// `allow_no_source` is required, sources are read as the source manager reads
/// them, `init_list` must hold strings and `timeout` is required and numeric.
Result<SdkConfig, ConfigParseError> parse_sdk_config(std::string_view text);

/// Reads a whole configuration text into its `sdk` table, keys in document
/// order. Every other top-level key is moved, in document order, into the
/// table `config_defs` of the result (replacing a `config_defs` that `sdk`
/// had, where it stood, or appended last). Fails with the reader's error for
/// a text that is not TOML, with "missing field `sdk`" when the table is
/// absent, and with a type error when `sdk` is no table.
Result<config::TomlTable, ConfigParseError> parse_config_toml(std::string_view text);

/// The `sdk` table as the text the managers are given: its keys at the top level.
std::string write_sdk_table(const config::TomlTable& table);

/// A sensor handle as a configuration value. Handles of 2^63 and more are
/// written as their two's-complement signed value; readers take the bits back.
config::TomlValue handle_value(std::uint64_t handle);
/// The handle that an integer of a configuration text stands for.
constexpr std::uint64_t handle_from_integer(std::int64_t value) noexcept { return static_cast<std::uint64_t>(value); }

}  // namespace orvane
