// The qfx calibration record: fixed size, read by laser and lens index.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <type_traits>

#include "orvane/calibration/calibration_error.hpp"
#include "orvane/calibration/qfx/calibration_json.hpp"
#include "orvane/runtime/result.hpp"

namespace orvane::calibration::qfx {

inline constexpr std::size_t LENS_SLOTS = 2;
inline constexpr std::size_t LASER_SLOTS = 96;
inline constexpr std::size_t LENS_DISTORTION_PAR_SLOTS = 144;

/// The calibration of one laser.
struct LaserCalibration {
  std::uint16_t lens_id;
  std::array<std::int16_t, 2> encoder_offset;
  std::int16_t distance_offset;
  double encoder_scale;
  double scaled_image_offset_x;  ///< encoder_scale x image_offset_x x image_scale_x
  double scaled_image_offset_z;  ///< encoder_scale x image_offset_z x image_scale_z
  std::array<std::int16_t, 32> distance_corrections;
  std::array<double, 32> reflectivity_scales;
  std::array<double, 8> reflectivity_short_range_cor_pars;
  std::array<double, 10> reflectivity_encoder_cor_pars;
  std::array<double, 192> reflectivity_thermal_cor_pars;  ///< 32 rows of 6
  std::array<double, 6> fine_tuning_pars;
  std::array<double, 20> lens_distortion_pars;
};

/// A qfx calibration; immutable once built and read by any number of threads.
struct Calibration {
  std::uint16_t model;
  std::uint16_t lens_count;
  std::uint16_t laser_count;
  double focal_length;
  double image_scale_x;
  double image_scale_z;
  double shear_zx;  ///< image_shear_zx / image_scale_x
  double shear_xz;  ///< image_shear_xz / image_scale_z
  double distance_scale;
  std::array<std::array<double, 3>, LENS_SLOTS> optical_centers;
  std::uint16_t lens_distortion_model;
  std::array<std::uint16_t, 2> lens_distortion_order;
  std::uint16_t lens_distortion_par_count;
  std::array<double, LENS_DISTORTION_PAR_SLOTS> lens_distortion_pars;
  std::uint8_t lens_distortion_fine_tuning_switch;
  std::uint8_t reflectivity_short_range_cor_switch;
  std::uint8_t reflectivity_encoder_cor_switch;
  std::uint8_t reflectivity_thermal_cor_switch;
  std::array<LaserCalibration, LASER_SLOTS> laser_calibrations;

  /// Reads the file (UTF-8 text), parses and checks it, and builds the record.
  static Result<std::unique_ptr<Calibration>, CalibrationError> load(const std::filesystem::path& path);
  /// Builds the record from a checked file; cannot fail.
  static std::unique_ptr<Calibration> from_json(const CalibrationJson& json);
};

static_assert(std::is_standard_layout_v<LaserCalibration> && std::is_trivially_copyable_v<LaserCalibration>);
static_assert(sizeof(LaserCalibration) == 2240);
static_assert(std::is_standard_layout_v<Calibration> && std::is_trivially_copyable_v<Calibration>);
static_assert(sizeof(Calibration) == 216312);

}  // namespace orvane::calibration::qfx
