// Reading the sensor manager's part of a configuration text.
#include "orvane/sensor_manager/sensor_manager_config.hpp"

#include <limits>

#include <orvane/config/toml.hpp>

namespace orvane {

namespace {

constexpr double kNeverExpires = std::numeric_limits<double>::max();

double timeout_of(const config::TomlValue& value) {
  // Only a float is taken; an integer such as 10 falls back to the default.
  const double seconds = value.is_floating() ? value.as_floating() : 5.0;
  return seconds < 0 ? kNeverExpires : seconds;
}

}  // namespace

Result<SensorManagerUpdate, ConfigParseError> read_sensor_manager_update(std::string_view text) {
  auto document = config::parse_toml_text(text);
  if (!document) return err(std::move(document).error());
  const auto& top = document->as_table();

  const config::TomlValue* defs = nullptr;
  if (auto it = top.find("config_defs"); it != top.end()) {
    if (!it->second.is_table()) return err(config::invalid_type(it->second, "a table"));
    defs = &it->second;
  }
  SensorManagerUpdate update;
  auto it = top.find("sensor");
  if (it == top.end()) return update;
  if (!it->second.is_table()) return err(config::invalid_type(it->second, "a table"));
  update.has_sensor = true;

  config::TomlTable section = it->second.as_table();
  if (auto named = section.find("config_defs"); defs != nullptr && named != section.end() &&
                                                 named->second.is_string() && named->second.as_string().str == "embedded") {
    named.value() = *defs;
  }
  if (auto timeout = section.find("timeout"); timeout != section.end()) {
    update.timeout = timeout_of(timeout->second);
    section.erase(timeout);  // ordered: the other keys keep their order
  }
  if (!section.empty()) update.sensor_section = config::format_toml_text(section);
  return update;
}

}  // namespace orvane
