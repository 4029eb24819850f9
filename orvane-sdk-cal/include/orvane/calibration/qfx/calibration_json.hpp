// The qfx calibration file: the JSON object as read, before it becomes a record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/calibration/calibration_error.hpp"
#include "orvane/runtime/result.hpp"

namespace orvane::calibration::qfx {

/// One element of "laser_calibrations"; absent optional sets are not given.
struct LaserCalibrationJson {
  std::uint16_t laser_id = 0;
  std::uint16_t lens_id = 0;
  double encoder_scale = 0;
  std::int16_t image_offset_x = 0;
  std::int16_t image_offset_z = 0;
  std::int16_t distance_offset = 0;
  std::array<double, 32> reflectivity_scales{};
  std::optional<std::array<std::int16_t, 2>> encoder_offset;
  /// Rounded half away from zero and clamped to 16 bits while reading.
  std::optional<std::array<std::int16_t, 32>> distance_corrections;
  std::optional<std::array<double, 8>> reflectivity_short_range_cor_pars;
  std::optional<std::array<double, 10>> reflectivity_encoder_cor_pars;
  std::optional<std::array<double, 192>> reflectivity_thermal_cor_pars;
  std::optional<std::array<double, 20>> lens_distortion_pars;
  std::optional<std::array<double, 6>> fine_tuning_pars;
};

struct CalibrationJson {
  std::uint16_t model = 0;
  std::string model_name;
  std::uint16_t lens_count = 0;
  std::uint16_t laser_count = 0;
  double focal_length = 0;
  double image_scale_x = 0;
  double image_scale_z = 0;
  double image_shear_zx = 0;
  double image_shear_xz = 0;
  double distance_scale = 0;
  std::vector<std::array<double, 3>> optical_centers;
  std::uint16_t lens_distortion_model = 0;
  std::array<std::uint16_t, 2> lens_distortion_order{};
  std::uint16_t lens_distortion_par_count = 0;
  std::vector<double> lens_distortion_pars;
  std::uint8_t lens_distortion_fine_tuning_switch = 0;
  std::uint8_t reflectivity_short_range_cor_switch = 0;
  std::uint8_t reflectivity_encoder_cor_switch = 0;
  std::uint8_t reflectivity_thermal_cor_switch = 0;
  std::vector<LaserCalibrationJson> laser_calibrations;
  std::uint16_t file_version = 0;
  std::uint64_t signature_timestamp = 0;

  /// Parses `text` strictly (required keys, ranges, lengths, no duplicate keys,
  /// nothing after the object) and checks counts and parameter sets.
  static Result<CalibrationJson, CalibrationError> from_json(std::string_view text);
};

}  // namespace orvane::calibration::qfx
