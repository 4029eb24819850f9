// CalibrationError, the one error type of the calibration code, and the two
// errors it may wrap: an input/output error and a JSON reader's error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "orvane/runtime/error.hpp"

namespace orvane::calibration {

/// An input/output failure: an operating-system error or a fault in the bytes read.
class IoError final : public Error {
 public:
  /// The operating system's error `code`, as "<text> (os error <n>)".
  static IoError from_os(std::error_code code);
  /// A failure described by a fixed text, e.g. "calibration blob size mismatch".
  static IoError invalid_data(std::string text);

  std::string message() const override { return message_; }

 private:
  explicit IoError(std::string message) : message_(std::move(message)) {}
  std::string message_;
};

/// A JSON reader's description of a fault, with its line and column.
class JsonError final : public Error {
 public:
  explicit JsonError(std::string message) : message_(std::move(message)) {}
  std::string message() const override { return message_; }

 private:
  std::string message_;
};

class CalibrationError final : public Error {
 public:
  /// The variants, numbered as they are everywhere else in the system.
  enum class Kind : std::uint8_t {
    LoadCalError = 0,
    DumpCalError = 1,
    DeJsonError = 2,
    SerJsonError = 3,
    InvalidCalibrationAfterDe = 4,
    UnsupportedSensorModel = 5,
    UnsupportedLensDistortionModel = 6,
    BezierOverflow = 7,
    NegativeRawDistance = 8,
    NegativeCalibratedDistance = 9,
    InvalidReflectivityScale = 10,
    InvalidRay = 11,
    /// A table index taken from a file or a packet names no slot of its table.
    IndexOutOfRange = 12,
  };

  static CalibrationError load_cal_error(IoError cause);
  static CalibrationError dump_cal_error(IoError cause);
  static CalibrationError de_json_error(JsonError cause);
  static CalibrationError ser_json_error(JsonError cause);
  static CalibrationError invalid_calibration_after_de(std::string text);
  static CalibrationError unsupported_sensor_model(std::uint16_t model);
  static CalibrationError unsupported_lens_distortion_model(std::uint16_t model);
  static CalibrationError bezier_overflow(std::uint64_t laser);
  static CalibrationError negative_raw_distance();
  static CalibrationError negative_calibrated_distance();
  static CalibrationError invalid_reflectivity_scale(std::uint64_t index);
  static CalibrationError invalid_ray();
  /// `table` names the table, e.g. "distance column".
  static CalibrationError index_out_of_range(std::string_view table, std::uint64_t index);

  Kind kind() const noexcept { return kind_; }
  /// The text of InvalidCalibrationAfterDe and the table name of IndexOutOfRange.
  const std::string& text() const noexcept { return text_; }
  /// The number that the variant carries (model, laser or channel index), else 0.
  std::uint64_t number() const noexcept { return number_; }

  std::string message() const override;
  const Error* cause() const noexcept override { return cause_.get(); }
  /// The variant's name with its payload, e.g. `BezierOverflow(3)`.
  std::string debug() const;

 private:
  CalibrationError(Kind kind, std::string text, std::uint64_t number, BoxedError cause)
      : kind_(kind), text_(std::move(text)), number_(number), cause_(std::move(cause)) {}

  Kind kind_;
  std::string text_;
  std::uint64_t number_ = 0;
  BoxedError cause_;
};

}  // namespace orvane::calibration
