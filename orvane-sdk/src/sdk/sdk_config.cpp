// The configuration text: reading it into the `sdk` table, writing the typed
// record, and reading the typed record back.
#include "orvane/sdk/sdk_config.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "orvane/parser_manager/parser_manager_config.hpp"

namespace orvane {

namespace {

using config::TomlTable;
using config::TomlValue;

// Paths of the tables whose headers serialize_config writes by hand; they have to stay in step
// with those header texts.
const std::array<std::string, 2> kSourcePath{"sdk", "source"};
const std::array<std::string, 2> kParserPath{"sdk", "parser"};

// A TOML float that always carries a fraction or an exponent, in the
// shortest spelling that reads back as the same double.
std::string float_text(double x) {
  // Without these two returns, `nan` and `inf` would gain a `.0` below and stop being valid TOML.
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // The shortest round-trip form of a double needs at most 24 characters, so 32 always suffice and
  // the error code is not looked at.
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, x).ptr;
  std::string text(buffer, end);
  // 10.0 comes out of to_chars as `10`, which TOML would read as an integer, so it becomes `10.0`.
  // 1e30 gives `1e+30` and is left alone.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string string_text(const std::string& s) { return config::format_toml_value(TomlValue(s)); }

// Returns null for an absent key. The pointer refers into `table` and is good only while that
// table lives unchanged.
const TomlValue* find(const TomlTable& table, const char* key) {
  const auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

// The parser manager's own reading, so that both agree on what a `parser` table is.
Result<SdkParserConfig, ConfigParseError> read_parser(const TomlValue& value) {
  auto read = read_parser_manager_config(value);
  if (!read) return err(std::move(read).error());
  SdkParserConfig parser{std::move(read->init_list), std::move(read->parser_tables)};
  // read_parser_manager_config sets the map even when it is empty. Dropping it here makes a table
  // with only `init_list` read back as a record without parser tables.
  if (parser.parsers && parser.parsers->empty()) parser.parsers.reset();
  return parser;
}

Result<SdkSensorConfig, ConfigParseError> read_sensor(const TomlValue& value) {
  if (!value.is_table()) return err(config::invalid_type(value, "struct SdkSensorConfig"));
  SdkSensorConfig sensor;
  const TomlValue* timeout = find(value.as_table(), "timeout");
  if (timeout == nullptr) return err(config::error_at(value, "missing field `timeout`"));
  if (timeout->is_floating()) {
    sensor.timeout = timeout->as_floating();
  } else if (const auto whole = config::exact_integer(*timeout)) {
    // An integer is accepted too, so `timeout = 5` is read as 5.0.
    sensor.timeout = static_cast<double>(*whole);
  } else {
    return err(config::invalid_type(*timeout, "f64"));
  }
  // This is a string inside `sensor`, unlike the `config_defs` table that parse_config_toml puts
  // directly under `sdk`.
  if (const TomlValue* defs = find(value.as_table(), "config_defs")) {
    auto text = config::read_string(*defs);
    if (!text) return err(std::move(text).error());
    sensor.config_defs = std::move(*text);
  }
  return sensor;
}

}  // namespace

// The order of the output matters: a TOML key belongs to the last header above it, so the plain
// keys of `[sdk]` come before any sub-table is opened.
std::string serialize_config(const SdkConfig& config) {
  const SdkConfigInner& sdk = config.sdk;
  std::string out = "[sdk]\nallow_no_source = ";
  out += sdk.allow_no_source ? "true\n" : "false\n";
  if (sdk.source) {
    // An array of tables cannot be spelled with no elements, so an empty list is written as a
    // plain key. That keeps it distinct from an absent list, which writes nothing.
    if (sdk.source->empty()) out += "source = []\n";
    for (const SourceConfig& source : *sdk.source) {
      out += "\n[[sdk.source]]\n";
      out += config::format_toml_contents(kSourcePath, write_source_config(source).as_table());
    }
  }
  if (sdk.parser) {
    out += "\n[sdk.parser]\n";
    if (const auto& names = sdk.parser->init_list) {
      out += "init_list = [";
      for (std::size_t i = 0; i < names->size(); ++i) out += (i == 0 ? "" : ", ") + string_text((*names)[i]);
      out += "]\n";
    }
    // Goes after `init_list`, because these contents may open headers of their own, and a plain
    // key written after one would land in the wrong table.
    if (const auto& parsers = sdk.parser->parsers) out += config::format_toml_contents(kParserPath, *parsers);
  }
  if (sdk.sensor) {
    out += "\n[sdk.sensor]\ntimeout = " + float_text(sdk.sensor->timeout) + "\n";
    if (const auto& defs = sdk.sensor->config_defs) out += "config_defs = " + string_text(*defs) + "\n";
  }
  return out;
}

// Flattens the text to what stood under `sdk` and gathers the other top-level entries in
// `config_defs`. With `[sdk]` and `[a]` in the text, the result holds the keys of `sdk` plus
// `config_defs.a`.
Result<TomlTable, ConfigParseError> parse_config_toml(std::string_view text) {
  auto document = config::parse_toml_text(text);
  if (!document) return err(std::move(document).error());
  TomlValue* sdk = nullptr;
  TomlTable definitions;
  TomlTable& top = document->as_table();
  for (auto it = top.begin(); it != top.end(); ++it) {
    if (it->first == "sdk") {
      // Points into the document; the loop only moves values out of other entries and neither adds
      // nor erases any, so the pointer stays good.
      sdk = &it.value();
    } else {
      definitions.insert({it->first, std::move(it.value())});
    }
  }
  if (sdk == nullptr) return err(ConfigParseError("missing field `sdk`"));
  if (!sdk->is_table()) return err(config::invalid_type(*sdk, "a table"));
  TomlTable result = std::move(sdk->as_table());
  // An existing `config_defs` keeps its place; a new one comes last.
  if (!definitions.empty()) {
    // Replaces a `config_defs` written under `sdk` as a whole; the two are not merged.
    result.insert_or_assign("config_defs", TomlValue(std::move(definitions)));
    // One level deeper under `config_defs`, a text at the nesting limit would
    // pass here and be refused by every manager that reads the stored text.
    auto stored = config::parse_toml_text(write_sdk_table(result));
    // The trial reading serves only as a check: its table is dropped, and the one in memory is
    // returned.
    if (!stored) return err(std::move(stored).error());
  }
  return result;
}

// The text has no `sdk` header: `source`, `parser` and `sensor` sit at its top level, which is
// where read_parser_section looks.
std::string write_sdk_table(const TomlTable& table) { return config::format_toml_text(table); }

// Only `allow_no_source` is required. An absent `source`, `parser` or `sensor` leaves its optional
// empty, and keys not looked up here are not carried into the record.
Result<SdkConfig, ConfigParseError> parse_sdk_config(std::string_view text) {
  auto table = parse_config_toml(text);
  if (!table) return err(std::move(table).error());
  SdkConfig config;
  SdkConfigInner& sdk = config.sdk;
  const TomlValue* allow = find(*table, "allow_no_source");
  if (allow == nullptr) return err(ConfigParseError("missing field `allow_no_source`"));
  auto flag = config::read_bool(*allow);
  if (!flag) return err(std::move(flag).error());
  sdk.allow_no_source = *flag;
  if (const TomlValue* source = find(*table, "source")) {
    auto list = read_source_list(*source);
    if (!list) return err(std::move(list).error());
    sdk.source = std::move(*list);
  }
  if (const TomlValue* parser = find(*table, "parser")) {
    auto read = read_parser(*parser);
    if (!read) return err(std::move(read).error());
    sdk.parser = std::move(*read);
  }
  if (const TomlValue* sensor = find(*table, "sensor")) {
    auto read = read_sensor(*sensor);
    if (!read) return err(std::move(read).error());
    sdk.sensor = std::move(*read);
  }
  return config;
}

// TOML integers are signed, so a handle above 2^63-1 turns negative: 2^64-1 is stored as -1.
// Casting back to std::uint64_t restores it.
TomlValue handle_value(std::uint64_t handle) { return TomlValue(static_cast<std::int64_t>(handle)); }

}  // namespace orvane
