// Helpers shared by the source configuration tests: reading one entry from
// the text of an inline array element, and readable failure output.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <orvane/config/toml.hpp>
#include <orvane/source_manager/source_config.hpp>

namespace orvane {

inline void PrintTo(const SourceConfig& config, std::ostream* out) {
  *out << toml::format(write_source_config(config), 0);
}

inline void PrintTo(const ConfigParseError& error, std::ostream* out) { *out << error.message(); }

namespace test {

/// The text `source = [<entry>]`; the entry starts at column 11.
inline std::string in_array(const std::string& entry) { return "source = [" + entry + "]"; }

/// The value of `entry`, written as one element of an inline array; a text
/// that does not parse fails the test.
inline config::TomlValue parse_entry(const std::string& entry) {
  auto document = config::parse_toml_text(in_array(entry));
  if (!document) {
    ADD_FAILURE() << "does not parse: " << entry << ": " << document.error().message();
    return config::TomlValue(config::TomlTable{});
  }
  return toml::find(document.value(), "source").as_array().at(0);
}

/// The entry read from `source = [<entry>]`, or the refusal of that text.
inline Result<SourceConfig, ConfigParseError> read_entry(const std::string& entry) {
  auto document = config::parse_toml_text(in_array(entry));
  if (!document) return err(std::move(document).error());
  return read_source_config(toml::find(document.value(), "source").as_array().at(0));
}

}  // namespace test
}  // namespace orvane
