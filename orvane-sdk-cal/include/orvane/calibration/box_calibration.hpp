// BoxCalibration: a sensor's calibration as one value, whatever its family.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvane/calibration/cal_point.hpp"
#include "orvane/calibration/qfx/calibration.hpp"
#include "orvane/calibration/zenth/zenth_calibration.hpp"

namespace orvane::calibration {

/// The tag of a BoxCalibration.
enum class CalibrationFamily : std::uint8_t { Qfx = 0, Zenth = 1 };

/// True for the model codes of the Zenth family (33, 34, 36, 37); every other
/// code is calibrated with the qfx model.
constexpr bool is_zenth_model(std::uint16_t model) noexcept {
  return model == 33 || model == 34 || model == 36 || model == 37;
}

/// Owns one calibration record of either family. Moved, not copied; the Zenth
/// record can be shared read-only with the image organisation.
class BoxCalibration {
 public:
  /// Throws std::invalid_argument for a null record.
  explicit BoxCalibration(std::unique_ptr<qfx::Calibration> calibration);
  explicit BoxCalibration(std::unique_ptr<zenth::ZenthCalibration> calibration);

  BoxCalibration(BoxCalibration&&) noexcept = default;
  BoxCalibration& operator=(BoxCalibration&&) noexcept = default;
  BoxCalibration(const BoxCalibration&) = delete;
  BoxCalibration& operator=(const BoxCalibration&) = delete;

  CalibrationFamily family() const noexcept { return family_; }
  /// The record of the family, or null for the other family.
  const qfx::Calibration* qfx() const noexcept { return qfx_.get(); }
  const zenth::ZenthCalibration* zenth() const noexcept { return zenth_.get(); }
  std::shared_ptr<const zenth::ZenthCalibration> shared_zenth() const noexcept { return zenth_; }

  /// The point calibration of the record's family.
  void calibrate(const CalRawPoint& raw, CalPoint& out) const noexcept;
  /// The same for a batch; `out` must have the size of `raw`.
  void calibrate(std::span<const CalRawPoint> raw, std::span<CalPoint> out) const;
  std::vector<CalPoint> calibrate(std::span<const CalRawPoint> raw) const;

 private:
  CalibrationFamily family_;
  std::shared_ptr<const qfx::Calibration> qfx_;
  std::shared_ptr<const zenth::ZenthCalibration> zenth_;
};

}  // namespace orvane::calibration
