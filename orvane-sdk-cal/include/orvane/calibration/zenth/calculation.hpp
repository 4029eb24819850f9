// The Zenth point calibration: the measuring ray traced over the secondary and
// primary mirrors, the distance from the raw range, and the reflectivity.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane/calibration/cal_point.hpp"
#include "orvane/calibration/calibration_error.hpp"
#include "orvane/calibration/zenth/zenth_calibration.hpp"
#include "orvane/runtime/result.hpp"

namespace orvane::calibration::zenth {

/// Distance in metres of raw range `range` on `channel`, with the distance
/// column chosen by `column` (the transmitter index) and flag 0x8.
Result<double, CalibrationError> raw_to_image_distance(const ZenthCalibration& calibration, std::uint16_t channel,
                                                       std::uint16_t column, std::uint16_t flags, double range);

/// The reflectivity that the point calibration gives `raw`, computed without
/// tracing the ray (for range images); 0 where that calculation fails: an
/// invalid reflectivity scale, a failed distance or an index outside the tables.
double raw_to_image_reflectivity(const ZenthCalibration& calibration, const CalRawPoint& raw) noexcept;

/// Calibrates one point; failures show only as flag 0x20 and substitute values.
void calibrate(const ZenthCalibration& calibration, const CalRawPoint& raw, CalPoint& out) noexcept;

/// Calibrates a batch; `out` must have the size of `raw`.
void calibrate(const ZenthCalibration& calibration, std::span<const CalRawPoint> raw, std::span<CalPoint> out);
std::vector<CalPoint> calibrate(const ZenthCalibration& calibration, std::span<const CalRawPoint> raw);

}  // namespace orvane::calibration::zenth
