// Configuration definitions: for every configuration value of a sensor, where
// it lies in the sensor's configuration space, its type, how it is presented
// and how it may be written. `ConfigMap::from_definitions` reads them from a
// TOML text (untrusted: a file or the host's configuration) into a map that
// keeps the order of the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tsl/ordered_map.h>

#include <orvane/runtime/result.hpp>
#include <orvane/sensor_config/config/error.hpp>

namespace orvane::sensor_config {

/// The value type of an entry; a mask is allowed for the first four.
enum class ConfigType : std::uint8_t { u8, u16, u32, u64, i8, i16, i32, i64, f32, f64 };

/// The type a text names: "float" is `f32`, "double" and every text that
/// names no type (case-sensitive) are `f64`.
ConfigType config_type_from_text(std::string_view text) noexcept;
/// Whether an entry of this type may carry a mask.
constexpr bool mask_allowed(ConfigType type) noexcept { return type <= ConfigType::u64; }

/// The category of a top-level entry: `external` entries are dropped.
enum class ConfigEntryKind : std::uint8_t { memory, transparent, external };

/// One configuration value.
struct ConfigEntry {
  /// The key under which the entry is stored.
  std::string key;
  /// Display name; derived from the key when the text gives none.
  std::string name;
  std::string desc;
  std::optional<std::string> config_group;
  /// Position in the configuration space, the base offset included.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  ConfigType type = ConfigType::u8;
  /// A block of bytes; gets no default group.
  bool blob = false;
  bool unrestricted_write = false;
  std::optional<bool> readonly;
  std::optional<std::uint64_t> mask;

  friend bool operator==(const ConfigEntry&, const ConfigEntry&) = default;
};

/// The entries by key in insertion order; a key inserted again keeps its
/// first position and takes the new entry.
class ConfigMap {
 public:
  using Entries = tsl::ordered_map<std::string, ConfigEntry>;

  /// Reads a configuration-definition text: the entries of `memory` (or
  /// `compact`) first, then the top-level entries, each in text order. Every
  /// failure is `ParseConfigDefFailed` holding the reader's error (with its
  /// position in the text) or one of the two message texts.
  static Result<ConfigMap, SensorConfigError> from_definitions(std::string_view text);

  void insert(ConfigEntry entry);

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  const ConfigEntry* find(const std::string& key) const;
  Entries::const_iterator begin() const noexcept { return entries_.begin(); }
  Entries::const_iterator end() const noexcept { return entries_.end(); }

 private:
  Entries entries_;
};

/// Normalises an entry read under `key`: adds `base_offset` (modulo 2^64),
/// sets the key, derives an empty name from the key, gives an entry that is
/// neither a blob nor grouped `default_group`, and refuses a mask on a type
/// other than u8 to u64 (after the other changes).
Result<void, SensorConfigError> modify_entry(ConfigEntry& entry, std::string key, std::uint64_t base_offset,
                                             const std::string& default_group);

/// The display name derived from a key: the first character upper-cased (in
/// full Unicode), every "_" and "." a blank.
std::string display_name_of(std::string_view key);

}  // namespace orvane::sensor_config
