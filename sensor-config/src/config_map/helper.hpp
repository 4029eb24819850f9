// The reader of configuration-definition texts: the text's records before
// their entries are normalised into a ConfigMap.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <orvane/config/parse_error.hpp>
#include <orvane/runtime/result.hpp>
#include <orvane/sensor_config/config_map/config_map.hpp>

namespace orvane::sensor_config::detail {

struct GlobalConfig {
  std::uint64_t offset = 0;
};

/// One top-level entry as the text gives it.
struct ConfigEntryDesHelper {
  ConfigEntryKind category = ConfigEntryKind::transparent;
  ConfigEntry entry;
  /// The refusal of the entry's first key that no entry has. It is the
  /// manager's own refusal, not the reader's, so it names no position.
  std::optional<MessageError> unknown_field;
};

/// The whole text, each part in text order.
struct ConfigDesHelper {
  std::optional<GlobalConfig> global;
  std::vector<std::pair<std::string, ConfigEntry>> memory;
  std::vector<std::pair<std::string, ConfigEntryDesHelper>> entries;
};

/// Reads the text through the one configuration-text entry point. Every
/// integer is range-checked (offsets, lengths and masks are 0 to 2^63-1,
/// since integers beyond the signed 64-bit range are refused, never
/// clamped); the first error in text order is returned with its position.
Result<ConfigDesHelper, ConfigParseError> read_config_definitions(std::string_view text);

}  // namespace orvane::sensor_config::detail
