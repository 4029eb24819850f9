// BasicSensorInfo: what discovery learned about one sensor, as published by a
// network source's scanner to the sensor manager.
#pragma once

#include <array>
#include <cstdint>

namespace orvane {

struct BasicSensorInfo {
  /// The handle under which the sensor's packets arrive through the source:
  /// the source's local address in bits 32 to 63, the sensor's in bits 0 to 31.
  std::uint64_t handle = 0;
  std::uint32_t serial_number = 0;
  std::array<std::uint8_t, 4> interface_address{};
  std::array<std::uint8_t, 4> sensor_address{};
  std::uint16_t model = 0;
  /// True for a reply to the information request, false for a 128-byte dump reply.
  bool cmi_reply = false;

  friend bool operator==(const BasicSensorInfo&, const BasicSensorInfo&) = default;
};

}  // namespace orvane
