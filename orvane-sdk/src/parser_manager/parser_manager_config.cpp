/*
 * Turns a parsed TOML `parser` table into a ParserManagerConfig: `init_list` is read as a list of
 * names, and each other key is kept as raw TOML in `parser_tables`. read_parser_section starts
 * from a whole configuration text and hands its top-level `parser` value to
 * read_parser_manager_config, which the Sdk's own typed reader calls directly. The first failure
 * ends the reading and comes back as a ConfigParseError.
 */
#include "orvane/parser_manager/parser_manager_config.hpp"

#include <limits>

namespace orvane {

namespace {

// Finds the first integer literal outside the signed 64-bit range, in text order.
std::optional<ConfigParseError> check_integers(const config::TomlValue& value) {
  if (value.is_integer()) {
    // 9223372036854775808 is one past the upper bound, so it fails here. The number itself is
    // dropped; only the failure matters.
    auto read = config::read_integer(value, std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max(), "a signed 64-bit integer");
    if (!read) return std::move(read).error();
  } else if (value.is_array()) {
    for (const auto& element : value.as_array()) {
      if (auto failure = check_integers(element)) return failure;
    }
  } else if (value.is_table()) {
    for (const auto& [key, element] : value.as_table()) {
      if (auto failure = check_integers(element)) return failure;
    }
  }
  return std::nullopt;
}

}  // namespace

ParserManagerConfig ParserManagerConfig::default_config() {
  ParserManagerConfig config;
  config.init_list = std::vector<std::string>{"HRAD", "INFZ", "SRAX", "STDV"};
  return config;
}

Result<ParserManagerConfig, ConfigParseError> read_parser_manager_config(const config::TomlValue& value) {
  if (!value.is_table()) return err(config::invalid_type(value, "struct ParserManagerConfig"));
  ParserManagerConfig out;
  // Set even when no other key follows: a table with just `init_list` gives an empty map, not an
  // absent one.
  out.parser_tables.emplace();
  for (const auto& [key, element] : value.as_table()) {
    if (key != "init_list") {
      // These values are stored unread, so nothing further down would catch a bad integer in them.
      if (auto failure = check_integers(element)) return err(std::move(*failure));
      out.parser_tables->insert({key, element});
      continue;
    }
    if (!element.is_array()) return err(config::invalid_type(element, "a sequence"));
    std::vector<std::string> names;
    for (const auto& name : element.as_array()) {
      auto text = config::read_string(name);
      if (!text) return err(std::move(text).error());
      names.push_back(std::move(*text));
    }
    out.init_list = std::move(names);
  }
  return out;
}

Result<std::optional<ParserManagerConfig>, ConfigParseError> read_parser_section(std::string_view text) {
  auto document = config::parse_toml_text(text);
  if (!document) return err(std::move(document).error());
  const auto& top = document->as_table();
  auto it = top.find("parser");
  // A missing section is no error: the empty optional lets the caller choose default_config(). An
  // empty `parser` table still yields a config.
  if (it == top.end()) return std::optional<ParserManagerConfig>();
  auto read = read_parser_manager_config(it->second);
  if (!read) return err(std::move(read).error());
  return std::optional<ParserManagerConfig>(std::move(*read));
}

std::string write_parser_tables(const config::TomlTable& tables) {
  return config::format_toml_text(tables);
}

}  // namespace orvane
