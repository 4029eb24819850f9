// The per-point records of the calibration calculations: one raw measurement in
// floating-point form in, one calibrated point out.
#pragma once

#include <cstdint>

namespace orvane::calibration {

/// Bits of the 16-bit point flags that the calculations read or write.
namespace point_flag {
/// Zenth: the measurement went over primary mirror 1 (it is also the frame parity).
inline constexpr std::uint16_t PRIMARY_MIRROR = 0x0004;
/// Zenth: the upper half of the distance-offset columns.
inline constexpr std::uint16_t UPPER_COLUMNS = 0x0008;
/// The point is not valid; its values are zeroed or substitutes.
inline constexpr std::uint16_t INVALID = 0x0020;
/// Zenth: cancels INVALID at the end of the point calibration.
inline constexpr std::uint16_t KEEP_VALID = 0x8000;
}  // namespace point_flag

/// One raw measurement; the callers pre-scale `range` and `intensity` per model.
struct CalRawPoint {
  std::uint64_t passthrough = 0;
  float encoder_a = 0;  ///< qfx: horizontal encoder; Zenth: primary mirror encoder
  float encoder_b = 0;  ///< qfx: vertical encoder; Zenth: secondary mirror encoder
  float range = 0;
  float intensity = 0;
  std::uint16_t flags = 0;
  std::uint16_t channel = 0;   ///< qfx: laser index; Zenth: receiver channel
  std::uint16_t tx_index = 0;  ///< transmitter index: selects entries of 32-entry tables
  float temperature = 0;       ///< degrees Celsius; 0 when unknown
};

/// One calibrated point, in metres in the sensor frame: y forward, x across, z up.
struct CalPoint {
  std::uint64_t passthrough = 0;
  float x = 0;
  float y = 0;
  float z = 0;
  float reflectivity = 0;
  float origin_x = 0;
  float origin_y = 0;
  float origin_z = 0;
  std::uint16_t flags = 0;
  std::uint16_t channel = 0;
  float temperature = 0;
};

}  // namespace orvane::calibration
