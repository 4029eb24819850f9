// The sensor manager: its table of sensors, their creation, replacement,
// time-out and removal, and its commands.
#include "orvane/sensor_manager/sensor_manager.hpp"

namespace orvane {

namespace {

/// The four bytes of a 32-bit number, most significant first.
std::array<std::uint8_t, 4> octets_of(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

}  // namespace

BasicSensorInfo basic_sensor_info_of(const packet::SensorInfo& info) {
  BasicSensorInfo basic;
  basic.handle = info.handle;
  basic.serial_number = info.info.serial_number;
  basic.model = info.info.model;
  basic.sensor_address = octets_of(static_cast<std::uint32_t>(info.handle));
  if (!is_replayed_handle(info.handle)) basic.interface_address = octets_of(static_cast<std::uint32_t>(info.handle >> 32));
  return basic;
}

}  // namespace orvane
