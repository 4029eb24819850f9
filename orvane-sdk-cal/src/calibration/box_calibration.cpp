/*
 * Routes each calibration call to one of two families, qfx or zenth, fixed by whichever
 * constructor ran. The constructors refuse a null pointer, and family_ tells the per-point and
 * span overloads which member to dereference.
 */
#include "orvane/calibration/box_calibration.hpp"

#include <stdexcept>

#include "orvane/calibration/qfx/calculation.hpp"
#include "orvane/calibration/zenth/calculation.hpp"

namespace orvane::calibration {

BoxCalibration::BoxCalibration(std::unique_ptr<qfx::Calibration> calibration)
    : family_(CalibrationFamily::Qfx), qfx_(std::move(calibration)) {
  // Tests the member, not the parameter, which is already empty after the move in the initializer
  // list.
  if (!qfx_) throw std::invalid_argument("BoxCalibration: no qfx calibration");
}

BoxCalibration::BoxCalibration(std::unique_ptr<zenth::ZenthCalibration> calibration)
    : family_(CalibrationFamily::Zenth), zenth_(std::move(calibration)) {
  if (!zenth_) throw std::invalid_argument("BoxCalibration: no Zenth calibration");
}

void BoxCalibration::calibrate(const CalRawPoint& raw, CalPoint& out) const noexcept {
  if (family_ == CalibrationFamily::Qfx) {
    qfx::calibrate(*qfx_, raw, out);
  } else {
    zenth::calibrate(*zenth_, raw, out);
  }
}

void BoxCalibration::calibrate(std::span<const CalRawPoint> raw, std::span<CalPoint> out) const {
  if (family_ == CalibrationFamily::Qfx) {
    qfx::calibrate(*qfx_, raw, out);
  } else {
    zenth::calibrate(*zenth_, raw, out);
  }
}

std::vector<CalPoint> BoxCalibration::calibrate(std::span<const CalRawPoint> raw) const {
  // Sized up front because the span overload writes into existing elements and does not grow the
  // vector.
  std::vector<CalPoint> out(raw.size());
  calibrate(raw, std::span<CalPoint>(out));
  return out;
}

}  // namespace orvane::calibration
