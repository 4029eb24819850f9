// Zenth image angles: where the measuring ray of a raw point points after both
// mirrors, as two image coordinates, and where it leaves the last mirror.
#pragma once

#include <span>

#include "orvane/calibration/cal_point.hpp"
#include "orvane/calibration/zenth/zenth_calibration.hpp"

namespace orvane::calibration::zenth {

/// Writes x = -dx/dy and y = -dz/dy of the outgoing ray, its origin and the
/// flags into `out`; a rejected ray gives zeros and flag 0x20. Other fields
/// keep what the caller put there.
void raw_to_image_angle(const ZenthCalibration& calibration, const CalRawPoint& raw, CalPoint& out) noexcept;

/// The same for a batch; `out` must have the size of `raw`.
void raw_to_image_angle(const ZenthCalibration& calibration, std::span<const CalRawPoint> raw, std::span<CalPoint> out);

}  // namespace orvane::calibration::zenth
