#include <orvane/sensor_config/config_map/config_map.hpp>

#include <utility>

#include "config_map/helper.hpp"
#include "config_map/unicode_upper.hpp"

namespace orvane::sensor_config {

namespace {

template <class E>
SensorConfigError parse_failed(E e) {
  return SensorConfigError::parse_config_def_failed(box_error(std::move(e)));
}

/// The first code point of `text` (valid UTF-8, as every parsed text is) and
/// its length in bytes; a malformed start counts as one byte of itself.
std::pair<char32_t, std::size_t> first_code_point(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || length > text.size()) return {lead, 1};
  char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {lead, 1};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return {cp, length};
}

}  // namespace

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

std::string display_name_of(std::string_view key) {
  std::string name;
  if (key.empty()) return name;
  const auto [first, length] = first_code_point(key);
  if (length == 1 && first >= 0x80) {
    name += key.front();
  } else {
    detail::append_upper(first, name);
  }
  name.append(key.substr(length));
  for (char& c : name) {
    if (c == '_' || c == '.') c = ' ';
  }
  return name;
}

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
  for (auto& [key, top] : helper.entries) {
    // Checked before the category: an external entry must be well-formed too.
    if (top.unknown_field) return err(parse_failed(std::move(*top.unknown_field)));
    if (top.category == ConfigEntryKind::external) continue;
    const bool memory = top.category == ConfigEntryKind::memory;
    auto modified = modify_entry(top.entry, key, memory ? base : 0, memory ? kSys : kUnknown);
    if (!modified) return err(std::move(modified).error());
    map.insert(std::move(top.entry));
  }
  return map;
}

}  // namespace orvane::sensor_config
