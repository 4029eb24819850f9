// Finding and loading the calibration file of a newly found sensor: the
// candidate folders, the search by serial number and then by model, and the
// loading of JSON and binary files, which are untrusted input.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/calibration/box_calibration.hpp"
#include "orvane/packet/sensor_model.hpp"
#include "orvane/runtime/error.hpp"
#include "orvane/runtime/result.hpp"
#include "platform/user_dirs.hpp"

namespace orvane::cffi {

/// Folders of the documents directory searched for calibration files, in order.
inline constexpr std::array<std::string_view, 7> CALIBRATION_FOLDERS = {
    "Orvane", "orvane", "OrvaneSDK", "OrvaneSdk", "orvane_sdk", "OrvaneViewer", "orvane_viewer"};

/// Largest calibration JSON file read. The reader keeps 32-bit offsets, and a
/// complete Zenth file written one value per line stays well below this.
inline constexpr std::uintmax_t MAX_CALIBRATION_JSON_SIZE = 64u << 20;

/// The model's display name, lower-cased, with every "-" replaced by "_".
std::string model_key(packet::SensorModel model);

/// Where the platform says the files may be; filled by the platform code in
/// production and by hand in tests.
struct CalibrationPlaces {
  std::optional<platform::UserDirs> user;
  std::optional<std::filesystem::path> library_file;
};

CalibrationPlaces platform_places();

/// The existing candidate directories, in search order: the seven folders of
/// the documents directory, then the library file's directory.
Result<std::vector<std::filesystem::path>, BoxedError> candidate_directories(const CalibrationPlaces& places);

/// The first file named for the serial number in any candidate, then the
/// first named for the model key; in each directory ".json" before ".bin".
std::optional<std::filesystem::path> find_calibration_file(const std::vector<std::filesystem::path>& directories,
                                                           std::uint32_t serial_number,
                                                           packet::SensorModel model);

/// The search of both passes over the existing candidates; fails with the
/// candidates' error or "calibration file not found".
Result<std::filesystem::path, BoxedError> locate_calibration_file(const CalibrationPlaces& places,
                                                                  std::uint32_t serial_number,
                                                                  packet::SensorModel model);

/// Loads a found file for a sensor of `model`. Logs the INFO line that names it.
Result<calibration::BoxCalibration, BoxedError> load_calibration_file(const std::filesystem::path& path,
                                                                      packet::SensorModel model);

/// The whole look-up for one sensor.
Result<calibration::BoxCalibration, BoxedError> lookup_calibration(const CalibrationPlaces& places,
                                                                   std::uint32_t serial_number,
                                                                   std::uint16_t model_code);

}  // namespace orvane::cffi
