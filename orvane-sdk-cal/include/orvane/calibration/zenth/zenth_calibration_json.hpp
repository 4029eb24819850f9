// The Zenth calibration file: the JSON tree as read and checked, before it
// becomes a record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/calibration/calibration_error.hpp"
#include "orvane/runtime/result.hpp"

namespace orvane::calibration::zenth {

// Holds a Zenth calibration as an owning tree of lists and optionals, between the JSON text and
// the flat record. from_json yields either a checked tree or an error, and into_calibration then
// consumes the tree, so it is called on an rvalue: std::move(json).into_calibration(). The forward
// declaration is enough here because the record appears only inside a returned unique_ptr.
struct ZenthCalibration;

struct ZenthPrimaryMirrorJson {
  // ZenthMirror has no id field: in the record a mirror is identified by its slot number alone.
  std::uint16_t mirror_id = 0;
  std::int32_t encoder_offset = 0;
  float encoder_scale = 0;
  std::array<float, 3> position{};
  std::array<float, 2> orientation{};
  // The record keeps exactly two floats for each of these sets, while a list read here can have
  // another length.
  std::optional<std::vector<float>> theta_offsets;
  std::optional<std::vector<float>> phi_offsets;
};

// Has no theta or phi offsets, although the record stores both mirror kinds as ZenthMirror.
struct ZenthSecondaryMirrorJson {
  std::uint16_t mirror_id = 0;
  std::int32_t encoder_offset = 0;
  float encoder_scale = 0;
  std::array<float, 3> position{};
  std::array<float, 2> orientation{};
};

struct ZenthLaserJson {
  std::uint16_t laser_id = 0;
  /// 32 coefficient lists of any length.
  std::optional<std::array<std::vector<float>, 32>> reflectivity_thermal_cor_pars;
};

struct ZenthChannelJson {
  std::uint16_t channel_id = 0;
  // The record has 4 primary and 2 secondary slots, so a byte can hold ids that name no slot.
  std::uint8_t primary_mirror_id = 0;
  std::uint8_t secondary_mirror_id = 0;
  std::array<float, 3> position{};
  std::array<float, 3> orientation{};
  std::array<std::int16_t, 32> distance_offsets{};
  std::array<float, 32> reflectivity_scales{};
  // The record has room for 128 encoder and 64 short-range coefficients per channel.
  std::optional<std::vector<float>> reflectivity_encoder_cor_pars;
  std::optional<std::vector<float>> reflectivity_short_range_cor_pars;
};

struct ZenthCalibrationJson {
  std::uint16_t model = 0;
  std::string model_name;
  std::uint16_t version = 0;
  std::uint16_t laser_count = 0;
  std::uint16_t channel_count = 0;
  std::uint16_t primary_mirror_count = 0;
  std::uint16_t secondary_mirror_count = 0;
  float raw_distance_scale = 0;
  float raw_intensity_scale = 0;
  float focal_length = 0;
  std::uint32_t primary_encoder_modulus = 0;
  std::uint32_t secondary_encoder_modulus = 0;
  std::uint8_t primary_mirror_mode = 0;
  std::uint8_t primary_encoder_direction = 0;
  std::uint8_t secondary_mirror_mode = 0;
  std::uint8_t reflectivity_encoder_cor_switch = 0;
  std::uint8_t reflectivity_short_range_cor_switch = 0;
  std::uint8_t reflectivity_thermal_cor_switch = 0;
  // Empty means the key was absent, which differs from a given 0; the record's plain fields cannot
  // express that difference.
  std::optional<std::int32_t> global_distance_offset;
  std::optional<std::array<float, 2>> horizontal_fov;
  std::optional<std::array<float, 2>> vertical_fov;
  std::optional<float> invalid_distance;
  std::vector<ZenthPrimaryMirrorJson> primary_mirrors;
  std::vector<ZenthSecondaryMirrorJson> secondary_mirrors;
  std::vector<ZenthLaserJson> lasers;
  // With channel_count 3 and five channels in the file, three remain after from_json.
  std::vector<ZenthChannelJson> channels;
  std::vector<std::uint16_t> rx_to_tx_map;
  std::optional<std::vector<std::uint16_t>> main_to_probe_map;
  std::optional<std::int32_t> offset;
  std::optional<std::uint32_t> ghost_threshold;
  std::optional<std::vector<std::uint8_t>> channel_mask;
  std::optional<std::vector<std::uint16_t>> rgb_channel_map;
  std::optional<std::array<std::int32_t, 2>> rgb_offset;
  // Like model_name, these two have no named field in the record.
  std::uint16_t file_version = 0;
  std::uint64_t timestamp = 0;

  /// Parses `text` strictly, checks the limits and parameter sets, and cuts the
  /// mirror, laser and channel lists to their counts.
  static Result<ZenthCalibrationJson, CalibrationError> from_json(std::string_view text);

  /// The record of this tree; cannot fail.
  std::unique_ptr<ZenthCalibration> into_calibration() &&;
};

}  // namespace orvane::calibration::zenth
