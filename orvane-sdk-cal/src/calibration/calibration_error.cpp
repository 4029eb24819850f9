/*
 * Builds the error values of calibration and renders them as text. Each CalibrationError factory
 * fills the same four slots (kind, text, number, boxed cause) and leaves those its kind does not
 * need empty, 0 or null. message() and debug() switch on the kind and print just the slots it
 * filled, so a new kind needs a factory and a case in both.
 */
#include "orvane/calibration/calibration_error.hpp"

#include <string>

namespace orvane::calibration {

IoError IoError::from_os(std::error_code code) {
  return IoError(os_error_text(code));
}

IoError IoError::invalid_data(std::string text) { return IoError(std::move(text)); }

CalibrationError CalibrationError::load_cal_error(IoError cause) {
  // The boxed cause shows up only in debug(); message() gives a fixed sentence for this kind.
  return {Kind::LoadCalError, {}, 0, box_error(std::move(cause))};
}
CalibrationError CalibrationError::dump_cal_error(IoError cause) {
  return {Kind::DumpCalError, {}, 0, box_error(std::move(cause))};
}
CalibrationError CalibrationError::de_json_error(JsonError cause) {
  return {Kind::DeJsonError, {}, 0, box_error(std::move(cause))};
}
CalibrationError CalibrationError::ser_json_error(JsonError cause) {
  return {Kind::SerJsonError, {}, 0, box_error(std::move(cause))};
}
CalibrationError CalibrationError::invalid_calibration_after_de(std::string text) {
  return {Kind::InvalidCalibrationAfterDe, std::move(text), 0, nullptr};
}
CalibrationError CalibrationError::unsupported_sensor_model(std::uint16_t model) {
  // The model travels in the shared number slot: model 22 reads back as "sensor model 22 is not
  // supported".
  return {Kind::UnsupportedSensorModel, {}, model, nullptr};
}
CalibrationError CalibrationError::unsupported_lens_distortion_model(std::uint16_t model) {
  return {Kind::UnsupportedLensDistortionModel, {}, model, nullptr};
}
CalibrationError CalibrationError::bezier_overflow(std::uint64_t laser) {
  // Here the number slot holds the laser, so its meaning depends on the kind.
  return {Kind::BezierOverflow, {}, laser, nullptr};
}
CalibrationError CalibrationError::negative_raw_distance() { return {Kind::NegativeRawDistance, {}, 0, nullptr}; }
CalibrationError CalibrationError::negative_calibrated_distance() {
  return {Kind::NegativeCalibratedDistance, {}, 0, nullptr};
}
CalibrationError CalibrationError::invalid_reflectivity_scale(std::uint64_t index) {
  return {Kind::InvalidReflectivityScale, {}, index, nullptr};
}
CalibrationError CalibrationError::invalid_ray() { return {Kind::InvalidRay, {}, 0, nullptr}; }
CalibrationError CalibrationError::index_out_of_range(std::string_view table, std::uint64_t index) {
  // Copies the table name, so the error does not depend on the lifetime of the caller's view.
  // Table "lens" with index 9 gives "lens index 9 is out of range".
  return {Kind::IndexOutOfRange, std::string(table), index, nullptr};
}

std::string CalibrationError::message() const {
  // Formatted for every kind before the switch; kinds without a number hold 0 here and leave it
  // out of their text.
  const std::string n = std::to_string(number_);
  switch (kind_) {
    case Kind::LoadCalError: return "could not load calibration from file";
    case Kind::DumpCalError: return "could not dump calibration to file";
    case Kind::DeJsonError: return "could not deserialize calibration from json string";
    case Kind::SerJsonError: return "could not serialize calibration to json string";
    case Kind::InvalidCalibrationAfterDe: return "deserialized calibration is invalid: " + text_;
    case Kind::UnsupportedSensorModel: return "sensor model " + n + " is not supported";
    case Kind::UnsupportedLensDistortionModel: return "lens distortion model " + n + " is not supported";
    case Kind::BezierOverflow: return "calculation in the bezier function of laser " + n + " overflowed";
    case Kind::NegativeRawDistance: return "raw distance is not positive";
    case Kind::NegativeCalibratedDistance: return "calibrated distance is not positive";
    case Kind::InvalidReflectivityScale: return "reflectivity scale of laser " + n + " is invalid";
    case Kind::InvalidRay: return "invalid orientation";
    case Kind::IndexOutOfRange: return text_ + " index " + n + " is out of range";
  }
  // Reached only if kind_ holds none of the listed values. Leaving out a default case lets the
  // compiler warn when a new enumerator is not handled.
  return {};
}

std::string CalibrationError::debug() const {
  const std::string n = std::to_string(number_);
  // Kinds built without a cause hold null here, so the pointer is tested before message() is
  // called on it.
  const std::string cause = cause_ ? cause_->message() : std::string();
  switch (kind_) {
    case Kind::LoadCalError: return "LoadCalError(" + cause + ")";
    case Kind::DumpCalError: return "DumpCalError(" + cause + ")";
    case Kind::DeJsonError: return "DeJsonError(" + cause + ")";
    case Kind::SerJsonError: return "SerJsonError(" + cause + ")";
    case Kind::InvalidCalibrationAfterDe: return "InvalidCalibrationAfterDe(\"" + text_ + "\")";
    case Kind::UnsupportedSensorModel: return "UnsupportedSensorModel(" + n + ")";
    case Kind::UnsupportedLensDistortionModel: return "UnsupportedLensDistortionModel(" + n + ")";
    case Kind::BezierOverflow: return "BezierOverflow(" + n + ")";
    case Kind::NegativeRawDistance: return "NegativeRawDistance";
    case Kind::NegativeCalibratedDistance: return "NegativeCalibratedDistance";
    case Kind::InvalidReflectivityScale: return "InvalidReflectivityScale(" + n + ")";
    case Kind::InvalidRay: return "InvalidRay";
    case Kind::IndexOutOfRange: return "IndexOutOfRange(\"" + text_ + "\", " + n + ")";
  }
  return {};
}

}  // namespace orvane::calibration
