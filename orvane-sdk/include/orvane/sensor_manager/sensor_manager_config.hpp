// The sensor manager's part of a configuration text: the sensor time-out and
// the sensor section handed to each new live sensor's configuration set-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <orvane/config/parse_error.hpp>
#include <orvane/runtime/result.hpp>

namespace orvane {

/// What an `Update` text asks of the sensor manager.
struct SensorManagerUpdate {
  /// The text has a `sensor` table; without one the sensor section is cleared.
  bool has_sensor = false;
  /// The new time-out in seconds, when the `sensor` table names one: a float
  /// as written, any other type 5.0, a negative value the largest finite double.
  std::optional<double> timeout;
  /// The `sensor` table without `timeout`, as TOML text; nothing when no other
  /// key is left (the stored section is then kept).
  std::optional<std::string> sensor_section;
};

/// Reads the top-level tables `sensor` and `config_defs` of a configuration
/// text and ignores every other key. A `config_defs` key of the `sensor`
/// table holding the text "embedded" is replaced, in place, by the top-level
/// `config_defs` table when there is one. Refused: a text that is not TOML (or
/// that `parse_toml_text` refuses), and `sensor` or `config_defs` that are not tables.
Result<SensorManagerUpdate, ConfigParseError> read_sensor_manager_update(std::string_view text);

}  // namespace orvane
