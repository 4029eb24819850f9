// The Zenth calibration record: one flat 2,621,440-byte structure whose byte
// image (little-endian) is also the ".bin" calibration file format.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <type_traits>

#include "orvane/calibration/calibration_error.hpp"
#include "orvane/runtime/result.hpp"

namespace orvane::calibration::zenth {

inline constexpr std::size_t PRIMARY_MIRROR_SLOTS = 4;
inline constexpr std::size_t SECONDARY_MIRROR_SLOTS = 2;
inline constexpr std::size_t LASER_SLOTS = 128;
inline constexpr std::size_t CHANNEL_SLOTS = 2048;
inline constexpr std::size_t CHANNEL_MAP_SLOTS = 4096;
inline constexpr std::size_t DISTANCE_COLUMNS = 32;
inline constexpr std::size_t RECORD_SIZE = 2'621'440;

struct ZenthMirror {
  std::array<std::uint8_t, 4> reserved0;
  std::int32_t encoder_offset;
  float encoder_scale;
  std::array<float, 3> position;
  std::array<float, 2> orientation;
  std::array<float, 2> theta_offsets;  ///< primary mirrors only
  std::array<float, 2> phi_offsets;    ///< primary mirrors only; one per secondary mirror
  std::array<std::uint8_t, 16> reserved1;
};

struct ZenthLaser {
  std::array<std::uint8_t, 8> reserved0;
  std::array<std::array<float, 4>, 32> reflectivity_thermal_cor_pars;
  std::array<std::uint8_t, 248> reserved1;
};

struct ZenthChannel {
  std::uint8_t primary_mirror_id;
  std::uint8_t secondary_mirror_id;
  std::array<std::uint8_t, 6> reserved0;
  std::array<float, 3> position;
  std::array<float, 3> orientation;  ///< beam direction
  std::array<std::int16_t, DISTANCE_COLUMNS> distance_offsets;  ///< millimetres
  std::array<float, 32> reflectivity_scales;
  std::array<float, 128> reflectivity_encoder_cor_pars;
  std::array<float, 64> reflectivity_short_range_cor_pars;
  std::array<std::uint8_t, 160> reserved1;
};

/// A Zenth calibration; immutable once built and read by any number of threads.
/// Counts and ids are taken as they are: readers index by slot numbers only.
struct ZenthCalibration {
  // Header.
  std::uint16_t model;
  std::uint16_t version;
  std::uint16_t laser_count;
  std::uint16_t channel_count;
  std::uint16_t primary_mirror_count;
  std::uint16_t secondary_mirror_count;
  float raw_distance_scale;
  float raw_intensity_scale;
  float focal_length;
  std::uint32_t primary_encoder_modulus;
  std::uint32_t secondary_encoder_modulus;
  std::uint8_t primary_mirror_mode;
  std::uint8_t primary_encoder_direction;
  std::uint8_t secondary_mirror_mode;
  std::uint8_t reserved_header0;
  std::uint8_t reflectivity_encoder_cor_switch;
  std::uint8_t reflectivity_short_range_cor_switch;
  std::uint8_t reflectivity_thermal_cor_switch;
  std::uint8_t reserved_header1;
  std::int32_t global_distance_offset;
  std::array<float, 2> horizontal_fov;
  std::array<float, 2> vertical_fov;
  float invalid_distance;
  std::array<std::uint8_t, 64> reserved_header2;
  // Tables.
  std::array<ZenthMirror, PRIMARY_MIRROR_SLOTS> primary_mirrors;
  std::array<ZenthMirror, SECONDARY_MIRROR_SLOTS> secondary_mirrors;
  std::array<std::uint8_t, 512> reserved_mirrors;
  std::array<ZenthLaser, LASER_SLOTS> lasers;
  std::array<ZenthChannel, CHANNEL_SLOTS> channels;
  std::array<std::uint16_t, CHANNEL_MAP_SLOTS> rx_to_tx_map;
  std::array<std::uint16_t, CHANNEL_MAP_SLOTS> main_to_probe_map;
  std::int32_t offset;
  std::uint32_t ghost_threshold;
  std::array<std::uint8_t, CHANNEL_SLOTS> channel_mask;
  std::array<std::uint16_t, CHANNEL_SLOTS> rgb_channel_map;
  std::array<std::int32_t, 2> rgb_offset;
  std::array<std::uint8_t, 140'272> reserved_tail;

  /// A new record whose bytes are all zero.
  static std::unique_ptr<ZenthCalibration> default_boxed();
  /// Reads a Zenth calibration file (JSON), checks it and builds the record.
  static Result<std::unique_ptr<ZenthCalibration>, CalibrationError> load(const std::filesystem::path& path);
  /// A record from its byte image, taken unchecked; any length but RECORD_SIZE
  /// gives LoadCalError "calibration blob size mismatch".
  static Result<std::unique_ptr<ZenthCalibration>, CalibrationError> from_blob(std::span<const std::byte> blob);
  /// Reads a ".bin" file and takes it as the record's byte image. Only a
  /// regular file of RECORD_SIZE bytes is read at all; anything else gives
  /// LoadCalError "calibration blob size mismatch".
  static Result<std::unique_ptr<ZenthCalibration>, CalibrationError> load_blob(const std::filesystem::path& path);

  /// The record's byte image, the content of a ".bin" file.
  std::span<const std::byte, RECORD_SIZE> bytes() const noexcept;
};

// The byte image is the in-memory layout: only a little-endian host writes it as is.
static_assert(std::endian::native == std::endian::little);

static_assert(sizeof(ZenthMirror) == 64 && offsetof(ZenthMirror, encoder_offset) == 0x04);
static_assert(offsetof(ZenthMirror, encoder_scale) == 0x08 && offsetof(ZenthMirror, position) == 0x0C);
static_assert(offsetof(ZenthMirror, orientation) == 0x18 && offsetof(ZenthMirror, theta_offsets) == 0x20);
static_assert(offsetof(ZenthMirror, phi_offsets) == 0x28 && offsetof(ZenthMirror, reserved1) == 0x30);

static_assert(sizeof(ZenthLaser) == 768 && offsetof(ZenthLaser, reflectivity_thermal_cor_pars) == 0x008);
static_assert(offsetof(ZenthLaser, reserved1) == 0x208);

static_assert(sizeof(ZenthChannel) == 1152);
static_assert(offsetof(ZenthChannel, primary_mirror_id) == 0x000 && offsetof(ZenthChannel, secondary_mirror_id) == 0x001);
static_assert(offsetof(ZenthChannel, position) == 0x008 && offsetof(ZenthChannel, orientation) == 0x014);
static_assert(offsetof(ZenthChannel, distance_offsets) == 0x020 && offsetof(ZenthChannel, reflectivity_scales) == 0x060);
static_assert(offsetof(ZenthChannel, reflectivity_encoder_cor_pars) == 0x0E0);
static_assert(offsetof(ZenthChannel, reflectivity_short_range_cor_pars) == 0x2E0);
static_assert(offsetof(ZenthChannel, reserved1) == 0x3E0);

static_assert(std::is_standard_layout_v<ZenthCalibration> && std::is_trivially_copyable_v<ZenthCalibration>);
static_assert(sizeof(ZenthCalibration) == RECORD_SIZE && RECORD_SIZE == 0x280000);
static_assert(offsetof(ZenthCalibration, model) == 0x00 && offsetof(ZenthCalibration, version) == 0x02);
static_assert(offsetof(ZenthCalibration, laser_count) == 0x04 && offsetof(ZenthCalibration, channel_count) == 0x06);
static_assert(offsetof(ZenthCalibration, primary_mirror_count) == 0x08);
static_assert(offsetof(ZenthCalibration, secondary_mirror_count) == 0x0A);
static_assert(offsetof(ZenthCalibration, raw_distance_scale) == 0x0C);
static_assert(offsetof(ZenthCalibration, raw_intensity_scale) == 0x10);
static_assert(offsetof(ZenthCalibration, focal_length) == 0x14);
static_assert(offsetof(ZenthCalibration, primary_encoder_modulus) == 0x18);
static_assert(offsetof(ZenthCalibration, secondary_encoder_modulus) == 0x1C);
static_assert(offsetof(ZenthCalibration, primary_mirror_mode) == 0x20);
static_assert(offsetof(ZenthCalibration, primary_encoder_direction) == 0x21);
static_assert(offsetof(ZenthCalibration, secondary_mirror_mode) == 0x22);
static_assert(offsetof(ZenthCalibration, reflectivity_encoder_cor_switch) == 0x24);
static_assert(offsetof(ZenthCalibration, reflectivity_short_range_cor_switch) == 0x25);
static_assert(offsetof(ZenthCalibration, reflectivity_thermal_cor_switch) == 0x26);
static_assert(offsetof(ZenthCalibration, global_distance_offset) == 0x28);
static_assert(offsetof(ZenthCalibration, horizontal_fov) == 0x2C && offsetof(ZenthCalibration, vertical_fov) == 0x34);
static_assert(offsetof(ZenthCalibration, invalid_distance) == 0x3C);
static_assert(offsetof(ZenthCalibration, reserved_header2) == 0x40);
static_assert(offsetof(ZenthCalibration, primary_mirrors) == 0x80);
static_assert(offsetof(ZenthCalibration, secondary_mirrors) == 0x180);
static_assert(offsetof(ZenthCalibration, reserved_mirrors) == 0x200);
static_assert(offsetof(ZenthCalibration, lasers) == 0x400);
static_assert(offsetof(ZenthCalibration, channels) == 0x18400);
static_assert(offsetof(ZenthCalibration, rx_to_tx_map) == 0x258400);
static_assert(offsetof(ZenthCalibration, main_to_probe_map) == 0x25A400);
static_assert(offsetof(ZenthCalibration, offset) == 0x25C400);
static_assert(offsetof(ZenthCalibration, ghost_threshold) == 0x25C404);
static_assert(offsetof(ZenthCalibration, channel_mask) == 0x25C408);
static_assert(offsetof(ZenthCalibration, rgb_channel_map) == 0x25CC08);
static_assert(offsetof(ZenthCalibration, rgb_offset) == 0x25DC08);
static_assert(offsetof(ZenthCalibration, reserved_tail) == 0x25DC10);

}  // namespace orvane::calibration::zenth
