// The packet records that calibration reads and writes: the 24-byte raw point
// that the parsers make and the 20-byte point that also crosses the C interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "orvane/calibration/cal_point.hpp"

namespace orvane::calibration {

/// One uncalibrated measurement as a parser decodes it.
struct RawPoint {
  std::int32_t raw_x = 0;  ///< first word: angle or encoder value
  std::int32_t raw_z = 0;  ///< second word: angle or encoder value
  std::uint32_t range = 0;
  std::uint16_t intensity = 0;
  std::uint16_t time_delta = 0;  ///< time since the previous point
  std::uint16_t flags = 0;       ///< 0x4 frame parity, 0x20 invalid
  std::uint16_t channel_id = 0;
  std::uint16_t tx_value = 0;
};
static_assert(std::is_standard_layout_v<RawPoint> && std::is_trivially_copyable_v<RawPoint>);
static_assert(sizeof(RawPoint) == 24 && alignof(RawPoint) == 4);
static_assert(offsetof(RawPoint, raw_x) == 0 && offsetof(RawPoint, raw_z) == 4);
static_assert(offsetof(RawPoint, range) == 8 && offsetof(RawPoint, intensity) == 12);
static_assert(offsetof(RawPoint, time_delta) == 14 && offsetof(RawPoint, flags) == 16);
static_assert(offsetof(RawPoint, channel_id) == 18 && offsetof(RawPoint, tx_value) == 20);

/// One point: x, y, z in units of 1/65536 m.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  std::uint16_t reflectivity = 0;
  std::uint16_t time_delta = 0;
  std::uint16_t flags = 0;
  std::uint16_t channel_id = 0;
};
static_assert(std::is_standard_layout_v<Point> && std::is_trivially_copyable_v<Point>);
static_assert(sizeof(Point) == 20 && alignof(Point) == 4);
static_assert(offsetof(Point, x) == 0 && offsetof(Point, y) == 4 && offsetof(Point, z) == 8);
static_assert(offsetof(Point, reflectivity) == 12 && offsetof(Point, time_delta) == 14);
static_assert(offsetof(Point, flags) == 16 && offsetof(Point, channel_id) == 18);

/// Factors applied to the four raw values; they depend on the sensor model.
struct RawScale {
  float first = 1.0F;
  float second = 1.0F;
  float range = 1.0F;
  float intensity = 1.0F;
};

/// The calculation input of one raw point: words converted to 32-bit floats,
/// then scaled; `passthrough` 0.
CalRawPoint to_cal_raw_point(const RawPoint& raw, float temperature, const RawScale& scale = {}) noexcept;

}  // namespace orvane::calibration
