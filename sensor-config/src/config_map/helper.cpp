/*
 * Parses definition text as TOML and sorts its top-level keys into the global offset, the memory
 * section and single entries. Both kinds of entry share read_entry_key, which fills a ConfigEntry
 * and tells its caller when a key is not one it knows. Errors travel upward as values, and the
 * first one stops the reading. Unknown keys of top-level entries are the exception: they are
 * recorded for the caller to judge once the whole text has been read.
 */
#include "config_map/helper.hpp"

#include <limits>

#include <orvane/config/toml.hpp>

namespace orvane::sensor_config::detail {

namespace {

using config::TomlTable;
using config::TomlValue;
using Failure = std::optional<ConfigParseError>;

Result<std::uint64_t, ConfigParseError> read_u64(const TomlValue& value) {
  return config::read_unsigned(value, "u64");
}

// Writes the field only when the read succeeded, so a failure leaves its earlier value in place.
// An empty result means success, which lets callers chain on a plain if.
template <class Field, class Read>
Failure store(Field& field, Result<Read, ConfigParseError> read) {
  if (!read) return std::move(read).error();
  field = std::move(read).value();
  return std::nullopt;
}

ConfigParseError duplicate_field(const TomlValue& at, std::string_view field) {
  return config::error_at(at, "duplicate field `" + std::string(field) + "`");
}

/// Which of a key and its alias an entry has given.
struct Aliases {
  bool name = false;
  bool desc = false;
  bool config_group = false;
};

/// Whether a key was one of the entry's own.
enum class Key { Known, Unknown };

/// Reads one key of an entry into it.
Result<Key, ConfigParseError> read_entry_key(ConfigEntry& entry, Aliases& seen, const std::string& key,
                                             const TomlValue& value) {
  Failure failure;
  // A key and its alias are one field: the second of them is a duplicate.
  auto aliased = [&](bool& flag, auto& field, std::string_view name) -> Failure {
    // The flag, not the field's content, shows that the key was given, so an empty `name` followed
    // by `label` is still a duplicate.
    if (flag) return duplicate_field(value, name);
    flag = true;
    return store(field, config::read_string(value));
  };
  if (key == "name" || key == "label") {
    failure = aliased(seen.name, entry.name, "name");
  } else if (key == "desc" || key == "description") {
    failure = aliased(seen.desc, entry.desc, "desc");
  } else if (key == "config_group" || key == "config") {
    failure = aliased(seen.config_group, entry.config_group, "config_group");
  } else if (key == "offset") {
    failure = store(entry.offset, read_u64(value));
  } else if (key == "length") {
    failure = store(entry.length, read_u64(value));
  } else if (key == "mask") {
    failure = store(entry.mask, read_u64(value));
  } else if (key == "type") {
    // Only a value that is not a string fails here; an unrecognised type name goes through
    // config_type_from_text and becomes f64.
    auto text = config::read_string(value);
    if (!text) return err(std::move(text).error());
    entry.type = config_type_from_text(*text);
  } else if (key == "blob") {
    failure = store(entry.blob, config::read_bool(value));
  } else if (key == "unrestricted_write") {
    failure = store(entry.unrestricted_write, config::read_bool(value));
  } else if (key == "readonly") {
    failure = store(entry.readonly, config::read_bool(value));
  } else {
    // Not an error at this level, since the two callers treat an unknown key differently.
    return Key::Unknown;
  }
  if (failure) return err(std::move(*failure));
  return Key::Known;
}

/// An entry of `memory`: keys it does not know are ignored.
Result<ConfigEntry, ConfigParseError> read_memory_entry(const TomlValue& value) {
  if (!value.is_table()) return err(config::invalid_type(value, "struct ConfigEntry"));
  ConfigEntry entry;
  Aliases seen;
  for (const auto& [key, element] : value.as_table()) {
    // Only errors matter here; the Known or Unknown answer is dropped, which is how extra keys
    // come to be ignored.
    if (auto read = read_entry_key(entry, seen, key, element); !read) return err(std::move(read).error());
  }
  return entry;
}

Result<ConfigEntryKind, ConfigParseError> read_category(const TomlValue& value) {
  if (!value.is_string()) return err(config::invalid_type(value, "string or map"));
  // The match is exact, so "Memory" with a capital is refused as an unknown variant.
  const std::string& text = value.as_string().str;
  if (text == "memory") return ConfigEntryKind::memory;
  if (text == "transparent") return ConfigEntryKind::transparent;
  if (text == "external") return ConfigEntryKind::external;
  return err(config::error_at(value, "unknown variant `" + text + "`, expected one of `memory`, `transparent`, "
                                     "`external`"));
}

/// A top-level entry: besides the entry keys `category` and `value`; any
/// other key is kept as the entry's unknown field.
Result<ConfigEntryDesHelper, ConfigParseError> read_top_level_entry(const std::string& name,
                                                                    const TomlValue& value) {
  if (!value.is_table()) return err(config::invalid_type(value, "struct ConfigEntryDesHelper"));
  ConfigEntryDesHelper helper;
  Aliases seen;
  for (const auto& [key, element] : value.as_table()) {
    if (key == "category") {
      // Without this key the helper keeps its default category, transparent.
      if (auto failure = store(helper.category, read_category(element))) return err(std::move(*failure));
      continue;
    }
    // Skipped before read_entry_key, so it may hold any type and does not count as unknown.
    if (key == "value") continue;  // read and discarded
    auto read = read_entry_key(helper.entry, seen, key, element);
    if (!read) return err(std::move(read).error());
    // Reading goes on after an unknown key, so a malformed field later in the entry is still found
    // and is returned as the error instead. Of several unknown keys only the first is kept.
    if (*read == Key::Unknown && !helper.unknown_field) {
      helper.unknown_field = MessageError("unknown fields in config entry '" + name + "': " + key);
    }
  }
  return helper;
}

// Accepts two spellings of the same setting: the array [4096] and the table { offset = 4096 } both
// give 4096. Further keys in the table form are ignored, while further elements in the array form
// are refused.
Result<GlobalConfig, ConfigParseError> read_global(const TomlValue& value) {
  constexpr std::string_view kExpected = "struct GlobalConfig with 1 element";
  if (value.is_array()) {
    // A sequence gives the fields in order: exactly the offset.
    const auto& array = value.as_array();
    // Checked before front(), which must not be called on an empty array.
    if (array.size() != 1) {
      return err(config::error_at(value, "invalid length " + std::to_string(array.size()) + ", expected " +
                                             std::string(kExpected)));
    }
    auto offset = read_u64(array.front());
    if (!offset) return err(std::move(offset).error());
    return GlobalConfig{*offset};
  }
  if (!value.is_table()) return err(config::invalid_type(value, "struct GlobalConfig"));
  const TomlTable& table = value.as_table();
  const auto offset = table.find("offset");
  // A global section that is present must state its offset; only leaving out the whole section
  // leaves the global value unset.
  if (offset == table.end()) return err(config::error_at(value, "missing field `offset`"));
  auto read = read_u64(offset->second);
  if (!read) return err(std::move(read).error());
  return GlobalConfig{*read};
}

}  // namespace

Result<ConfigDesHelper, ConfigParseError> read_config_definitions(std::string_view text) {
  // Offsets, lengths and masks span the whole unsigned range; no other
  // integer of the text is read.
  auto document = config::parse_toml_text(text, config::IntegerRange::Unsigned64);
  if (!document) return err(std::move(document).error());
  if (!document->is_table()) return err(config::invalid_type(*document, "struct ConfigDesHelper"));
  ConfigDesHelper out;
  // Separate from out.memory, because an empty section adds no entries yet still counts as given.
  bool has_memory = false;
  for (const auto& [key, value] : document->as_table()) {
    if (key == "global") {
      auto global = read_global(value);
      if (!global) return err(std::move(global).error());
      out.global = *global;
    } else if (key == "memory" || key == "compact") {
      // Both spellings name one section, so a text holding `memory` and `compact` is refused
      // rather than merged.
      if (has_memory) return err(duplicate_field(value, "memory"));
      has_memory = true;
      if (!value.is_table()) return err(config::invalid_type(value, "a map"));
      for (const auto& [name, element] : value.as_table()) {
        auto entry = read_memory_entry(element);
        if (!entry) return err(std::move(entry).error());
        out.memory.emplace_back(name, std::move(entry).value());
      }
    } else {
      // Any other top-level key is taken as an entry's name, so a stray scalar such as `version =
      // 1` fails as not being a table.
      auto entry = read_top_level_entry(key, value);
      if (!entry) return err(std::move(entry).error());
      out.entries.emplace_back(key, std::move(entry).value());
    }
  }
  return out;
}

}  // namespace orvane::sensor_config::detail
