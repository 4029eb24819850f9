/*
 * Converts the settings of a source manager between TOML and C++ structs, in both directions.
 * Reading starts from a whole document, a list or a single entry, and the entry's `type` text
 * picks the network or the file reader, which fills its struct key by key. Errors travel back as
 * values and the first one ends the reading, so a caller gets either a complete result or one
 * error. Writing uses the same key names, so the readers recognise each key of a written entry.
 * The functions share no mutable state.
 */
#include "orvane/source_manager/source_config.hpp"

#include <limits>
#include <utility>

namespace orvane {

namespace {

using config::TomlTable;
using config::TomlValue;

// Stores a value read for a field, or hands back the reader's error.
template <class Field, class Read>
std::optional<ConfigParseError> store(Field& field, Result<Read, ConfigParseError> read) {
  if (!read) return std::move(read).error();
  // The bounds that read_u16 and read_u32 pass down are what let this cast narrow a 64-bit integer
  // to the field's width. For an optional field the same cast wraps the value.
  field = static_cast<Field>(std::move(read).value());
  return std::nullopt;
}

Result<std::int64_t, ConfigParseError> read_u16(const TomlValue& value) {
  return config::read_integer(value, 0, std::numeric_limits<std::uint16_t>::max(), "u16");
}

Result<std::int64_t, ConfigParseError> read_u32(const TomlValue& value) {
  return config::read_integer(value, 0, std::numeric_limits<std::uint32_t>::max(), "u32");
}

// Keys are matched in the entry's own order, so the first bad key of the text
// is the one reported.
Result<SourceConfig, ConfigParseError> read_network(const TomlTable& table) {
  NetworkSourceConfig c;
  // A key that matches no branch leaves failure empty and is skipped, which is also how `type`
  // passes through here. A field whose key is absent keeps the value the struct starts with.
  for (const auto& [key, value] : table) {
    std::optional<ConfigParseError> failure;
    if (key == "port") failure = store(c.port, read_u16(value));
    else if (key == "ip") failure = store(c.ip, config::read_string(value));
    else if (key == "multicast_group") failure = store(c.multicast_group, config::read_string(value));
    else if (key == "auto_scan") failure = store(c.auto_scan, config::read_bool(value));
    if (failure) return err(std::move(*failure));
  }
  return SourceConfig(std::move(c));
}

Result<SourceConfig, ConfigParseError> read_file(const TomlValue& entry, const TomlTable& table) {
  FileSourceConfig c;
  bool has_path = false;
  for (const auto& [key, value] : table) {
    std::optional<ConfigParseError> failure;
    if (key == "path") {
      failure = store(c.path, config::read_string(value));
      has_path = true;
    } else if (key == "label") {
      failure = store(c.label, config::read_string(value));
    } else if (key == "start_without_index") {
      failure = store(c.start_without_index, config::read_bool(value));
    } else if (key == "auto_restart") {
      failure = store(c.auto_restart, config::read_bool(value));
    } else if (key == "start_paused") {
      failure = store(c.start_paused, config::read_bool(value));
    } else if (key == "speed") {
      failure = store(c.speed, read_u32(value));
    }
    if (failure) return err(std::move(*failure));
  }
  // Checked only after the loop, so a bad value under another key is reported before a missing
  // path. There is no value to point at, hence the error is placed at the entry itself.
  if (!has_path) return err(config::error_at(entry, "missing field `path`"));
  return SourceConfig(std::move(c));
}

void put(TomlTable& table, const char* key, TomlValue value) { table.emplace(key, std::move(value)); }

}  // namespace

std::string_view source_type_name(SourceConfig::Kind kind) noexcept {
  // Reader and writer both take the tag from here, so the two stay in step. The unknown-variant
  // message in read_source_config spells the names out and has to be changed along with them.
  return kind == SourceConfig::Kind::Network ? "network" : "file";
}

Result<SourceConfig, ConfigParseError> read_source_config(const TomlValue& entry) {
  if (!entry.is_table()) return err(config::invalid_type(entry, "internally tagged enum SourceConfig"));
  const TomlTable& table = entry.as_table();
  // Looked up before the other keys are read, so `type` may stand anywhere in the entry.
  const auto tag = table.find("type");
  if (tag == table.end()) return err(config::error_at(entry, "missing field `type`"));
  const TomlValue& type = tag->second;
  // Only text selects a kind; an integer index is refused like any other type.
  if (!type.is_string()) return err(config::invalid_type(type, "variant identifier"));
  const std::string& name = type.as_string().str;
  if (name == source_type_name(SourceConfig::Kind::Network)) return read_network(table);
  if (name == source_type_name(SourceConfig::Kind::File)) return read_file(entry, table);
  return err(config::error_at(type, "unknown variant `" + name + "`, expected `network` or `file`"));
}

Result<std::vector<SourceConfig>, ConfigParseError> read_source_list(const TomlValue& source) {
  if (!source.is_array()) return err(config::invalid_type(source, "a sequence"));
  std::vector<SourceConfig> list;
  list.reserve(source.as_array().size());
  for (const TomlValue& entry : source.as_array()) {
    // One bad entry discards the whole list, the entries already read included. An empty array is
    // no error and gives an empty list.
    auto read = read_source_config(entry);
    if (!read) return err(std::move(read).error());
    list.push_back(std::move(read).value());
  }
  return list;
}

TomlValue write_source_config(const SourceConfig& config) {
  TomlTable table;
  put(table, "type", TomlValue(std::string(source_type_name(config.kind()))));
  if (const NetworkSourceConfig* n = config.network()) {
    put(table, "port", TomlValue(toml::integer{n->port}));
    // TOML has no null, so an unset optional is expressed by leaving its key out.
    if (n->ip) put(table, "ip", TomlValue(*n->ip));
    if (n->multicast_group) put(table, "multicast_group", TomlValue(*n->multicast_group));
    put(table, "auto_scan", TomlValue(n->auto_scan));
  } else if (const FileSourceConfig* f = config.file()) {
    put(table, "path", TomlValue(f->path));
    if (f->label) put(table, "label", TomlValue(*f->label));
    put(table, "start_without_index", TomlValue(f->start_without_index));
    put(table, "auto_restart", TomlValue(f->auto_restart));
    put(table, "start_paused", TomlValue(f->start_paused));
    put(table, "speed", TomlValue(toml::integer{f->speed}));
  }
  return TomlValue(std::move(table));
}

TomlValue write_source_list(std::span<const SourceConfig> sources) {
  config::TomlArray array;
  array.reserve(sources.size());
  for (const SourceConfig& source : sources) array.push_back(write_source_config(source));
  return TomlValue(std::move(array));
}

Result<SourceManagerUpdate, ConfigParseError> parse_source_manager_update(std::string_view text) {
  auto document = config::parse_toml_text(text);
  if (!document) return err(std::move(document).error());
  // A key missing from the text leaves its field unset, and SourceManager then keeps what it has.
  // `source = []` is different: it sets an empty list, on which the manager removes its sources.
  SourceManagerUpdate update;
  // Document order decides which of two bad keys is reported.
  for (const auto& [key, value] : document->as_table()) {
    std::optional<ConfigParseError> failure;
    if (key == "allow_no_source") failure = store(update.allow_no_source, config::read_bool(value));
    else if (key == "source") failure = store(update.source, read_source_list(value));
    if (failure) return err(std::move(*failure));
  }
  return update;
}

}  // namespace orvane
