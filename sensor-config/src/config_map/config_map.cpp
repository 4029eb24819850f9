/*
 * Turns definition text into a ConfigMap. The reader in detail first parses the text into raw
 * records; from_definitions then passes each kept record through modify_entry, which shifts its
 * offset, fills in a missing name and group and checks its mask, and inserts it. The first failure
 * ends the run and no partial map is returned.
 */
#include <orvane/sensor_config/config_map/config_map.hpp>

#include <orvane/config/unicode_case.hpp>

#include <utility>

#include "config_map/helper.hpp"

namespace orvane::sensor_config {

namespace {

template <class E>
SensorConfigError parse_failed(E e) {
  return SensorConfigError::parse_config_def_failed(box_error(std::move(e)));
}

}  // namespace

// Never fails: a text outside the list, such as "U8" in capitals, gives f64.
ConfigType config_type_from_text(std::string_view text) noexcept {
  if (text == "u8") return ConfigType::u8;
  if (text == "u16") return ConfigType::u16;
  if (text == "u32") return ConfigType::u32;
  if (text == "u64") return ConfigType::u64;
  if (text == "i8") return ConfigType::i8;
  if (text == "i16") return ConfigType::i16;
  if (text == "i32") return ConfigType::i32;
  if (text == "i64") return ConfigType::i64;
  if (text == "f32" || text == "float") return ConfigType::f32;
  return ConfigType::f64;
}

// Upper-cases the first code point only, then turns separators into spaces: "gain_db.max" becomes
// "Gain db max".
std::string display_name_of(std::string_view key) {
  std::string name;
  if (key.empty()) return name;
  const auto [first, length] = config::first_code_point(key);
  // A single byte from 0x80 up is not valid UTF-8, so it is copied raw rather than encoded as a
  // code point.
  if (length == 1 && first >= 0x80) {
    name += key.front();
  } else {
    config::append_upper(first, name);
  }
  name.append(key.substr(length));
  for (char& c : name) {
    if (c == '_' || c == '.') c = ' ';
  }
  return name;
}

// The key must be set before the name, which is derived from it. The mask is checked last, so a
// failed entry has already been changed and should be dropped.
Result<void, SensorConfigError> modify_entry(ConfigEntry& entry, std::string key, std::uint64_t base_offset,
                                             const std::string& default_group) {
  entry.offset += base_offset;  // unsigned: wraps modulo 2^64
  entry.key = std::move(key);
  if (entry.name.empty()) entry.name = display_name_of(entry.key);
  if (!entry.blob && !entry.config_group) entry.config_group = default_group;
  if (entry.mask && !mask_allowed(entry.type)) {
    return err(parse_failed(MessageError("only config with u8, u16, u32 and u64 type can have a mask")));
  }
  return {};
}

void ConfigMap::insert(ConfigEntry entry) {
  // Copied, not moved: the entry stored in the map keeps its own key. A later entry with the same
  // key replaces the earlier one.
  std::string key = entry.key;
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

const ConfigEntry* ConfigMap::find(const std::string& key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

Result<ConfigMap, SensorConfigError> ConfigMap::from_definitions(std::string_view text) {
  auto read = detail::read_config_definitions(text);
  if (!read) return err(parse_failed(std::move(read).error()));
  detail::ConfigDesHelper helper = std::move(read).value();
  const std::uint64_t base = helper.global ? helper.global->offset : 0;
  static const std::string kSys = "sys";
  static const std::string kUnknown = "unknown";

  ConfigMap map;
  for (auto& [key, entry] : helper.memory) {
    if (auto modified = modify_entry(entry, key, base, kSys); !modified) return err(std::move(modified).error());
    map.insert(std::move(entry));
  }
  // These go in after the memory section, so on an equal key the top-level entry wins.
  for (auto& [key, top] : helper.entries) {
    // Checked before the category: an external entry must be well-formed too.
    if (top.unknown_field) return err(parse_failed(std::move(*top.unknown_field)));
    if (top.category == ConfigEntryKind::external) continue;
    const bool memory = top.category == ConfigEntryKind::memory;
    // Only memory entries are relative to the global offset: with a base of 100, offset 8 becomes
    // 108 for memory and stays 8 for transparent.
    auto modified = modify_entry(top.entry, key, memory ? base : 0, memory ? kSys : kUnknown);
    if (!modified) return err(std::move(modified).error());
    map.insert(std::move(top.entry));
  }
  return map;
}

}  // namespace orvane::sensor_config
