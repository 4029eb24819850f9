// The qfx point calibration: image coordinates from the encoders through the
// lens model or the Bezier maps, distance, reflectivity and position.
#pragma once

#include <span>
#include <vector>

#include "orvane/calibration/cal_point.hpp"
#include "orvane/calibration/qfx/calibration.hpp"

namespace orvane::calibration::qfx {

/// The cubic Bernstein polynomial with control values c0..c3 at x in [-1, 1].
double bernstein_3rd(double c0, double c1, double c2, double c3, double x) noexcept;

/// Calibrates one point; failures show only as flag 0x20 and substitute values.
void calibrate(const Calibration& calibration, const CalRawPoint& raw, CalPoint& out) noexcept;

/// Calibrates a batch; `out` must have the size of `raw`.
void calibrate(const Calibration& calibration, std::span<const CalRawPoint> raw, std::span<CalPoint> out);
std::vector<CalPoint> calibrate(const Calibration& calibration, std::span<const CalRawPoint> raw);

}  // namespace orvane::calibration::qfx
