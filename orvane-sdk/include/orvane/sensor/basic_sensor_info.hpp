// BasicSensorInfo: a sensor's identity before (or without) its first
// information record, as a network source's scanner publishes it or as the
// sensor manager builds it from an information record.
#pragma once

#include <array>
#include <cstdint>

namespace orvane {

/// How a sensor was found, which also names the packets it is addressed with.
namespace sensor_origin {
/// Answered the discovery with a 128-byte dump: addressed with `@CMD` packets.
inline constexpr std::uint8_t kCmd = 0;
/// Answered the discovery with an `@RES` reply: addressed with `@CMI` packets.
inline constexpr std::uint8_t kCmi = 1;
/// Built from an information record: the sensor has not been discovered.
inline constexpr std::uint8_t kNotDiscovered = 2;
}  // namespace sensor_origin

struct BasicSensorInfo {
  /// The handle under which the sensor's packets arrive through the source:
  /// the source's local address in bits 32 to 63, the sensor's in bits 0 to 31.
  std::uint64_t handle = 0;
  std::uint32_t serial_number = 0;
  /// The local interface on which the sensor is reached, octets in network
  /// order; all zero while that interface has not been found.
  std::array<std::uint8_t, 4> local_ip{};
  /// The sensor's own address, octets in network order.
  std::array<std::uint8_t, 4> sensor_ip{};
  std::uint16_t model = 0;
  /// One of `sensor_origin`.
  std::uint8_t origin = sensor_origin::kNotDiscovered;

  friend bool operator==(const BasicSensorInfo&, const BasicSensorInfo&) = default;
};

}  // namespace orvane
