// Sensor-manager update texts: the `sensor` and `config_defs` tables are read,
// and the sensor section written from them must read again, with the
// embedded definitions where the word "embedded" stood. Every text is read or
// refused, never more.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <orvane/config/config_text.hpp>
#include <orvane/sensor_manager/sensor_manager_config.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto update = orvane::read_sensor_manager_update(text);
  if (!update) {
    (void)update.error().message();
    return 0;
  }
  if (!update->has_sensor && (update->timeout || update->sensor_section)) {
    throw std::logic_error("a time-out or section without a sensor table");
  }
  if (!update->sensor_section) return 0;
  const auto again = orvane::config::parse_toml_text(*update->sensor_section);
  if (!again) throw std::logic_error("written sensor section does not read back: " + again.error().message());
  if (again->as_table().count("timeout") != 0) throw std::logic_error("the time-out stayed in the section");
  return 0;
}
