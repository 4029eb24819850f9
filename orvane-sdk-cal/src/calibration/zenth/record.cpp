// The Zenth record: building it from a checked file, and its byte image.
#include <algorithm>
#include <cstring>

#include "../read_file.hpp"
#include "orvane/calibration/zenth/zenth_calibration.hpp"
#include "orvane/calibration/zenth/zenth_calibration_json.hpp"

namespace orvane::calibration::zenth {

namespace {

// Shared by from_blob and load_blob, so a wrong size reads the same from memory and from a file.
constexpr const char* BLOB_SIZE_MISMATCH = "calibration blob size mismatch";

// Copies the first min(from.size(), to.size()) entries; the rest stays as it is.
template <class T, std::size_t N, class U>
void copy_prefix(std::array<T, N>& to, const std::vector<U>& from) {
  // The smaller size bounds the copy on both sides: 3 entries going into an array of 32 set
  // entries 0 to 2, and 40 entries lose the last 8.
  std::copy_n(from.begin(), std::min(from.size(), N), to.begin());
}

}  // namespace

// make_unique value-initialises the record. into_calibration counts on that for the slots, tails
// and optional lists it does not fill.
std::unique_ptr<ZenthCalibration> ZenthCalibration::default_boxed() { return std::make_unique<ZenthCalibration>(); }

// The reverse of bytes(). The size is the one thing checked: the field values are taken as they
// stand, without the limits that check_and_cut puts on a JSON file.
Result<std::unique_ptr<ZenthCalibration>, CalibrationError> ZenthCalibration::from_blob(std::span<const std::byte> blob) {
  if (blob.size() != RECORD_SIZE) {
    return err(CalibrationError::load_cal_error(IoError::invalid_data(BLOB_SIZE_MISMATCH)));
  }
  // Every byte is overwritten, so the record need not be zeroed first.
  std::unique_ptr<ZenthCalibration> record(new ZenthCalibration);
  // A plain copy of the object's bytes, with no conversion of byte order or layout.
  std::memcpy(static_cast<void*>(record.get()), blob.data(), RECORD_SIZE);
  return record;
}

Result<std::unique_ptr<ZenthCalibration>, CalibrationError> ZenthCalibration::load_blob(
    const std::filesystem::path& path) {
  // Every byte is overwritten, so the record need not be zeroed first.
  std::unique_ptr<ZenthCalibration> record(new ZenthCalibration);
  // Reads straight into the record, which saves a second buffer. After a failed or short read the
  // half-filled record is freed on return and does not reach the caller.
  const std::span<std::byte> image(reinterpret_cast<std::byte*>(record.get()), RECORD_SIZE);
  auto read = read_exact_file(path, image, BLOB_SIZE_MISMATCH);
  if (!read) return err(CalibrationError::load_cal_error(std::move(read.error())));
  return record;
}

// A view, not a copy: it is valid while the record lives and shows later changes to it.
std::span<const std::byte, RECORD_SIZE> ZenthCalibration::bytes() const noexcept {
  return std::span<const std::byte, RECORD_SIZE>(reinterpret_cast<const std::byte*>(this), RECORD_SIZE);
}

// Fills a default record from the tree. List lengths are limited again here, so a tree built by
// hand without check_and_cut cannot write past the arrays. model_name, file_version, timestamp and
// the ids of mirrors, lasers and channels are not carried over.
std::unique_ptr<ZenthCalibration> ZenthCalibrationJson::into_calibration() && {
  auto r = ZenthCalibration::default_boxed();
  r->model = model;
  r->version = version;
  r->laser_count = laser_count;
  r->channel_count = channel_count;
  r->primary_mirror_count = primary_mirror_count;
  r->secondary_mirror_count = secondary_mirror_count;
  r->raw_distance_scale = raw_distance_scale;
  r->raw_intensity_scale = raw_intensity_scale;
  r->focal_length = focal_length;
  r->primary_encoder_modulus = primary_encoder_modulus;
  r->secondary_encoder_modulus = secondary_encoder_modulus;
  r->primary_mirror_mode = primary_mirror_mode;
  r->primary_encoder_direction = primary_encoder_direction;
  r->secondary_mirror_mode = secondary_mirror_mode;
  r->reflectivity_encoder_cor_switch = reflectivity_encoder_cor_switch;
  r->reflectivity_short_range_cor_switch = reflectivity_short_range_cor_switch;
  r->reflectivity_thermal_cor_switch = reflectivity_thermal_cor_switch;

  // The fallbacks here and below stand in for a missing value only; a 0 given in the file is kept.
  r->offset = offset.value_or(0);
  r->ghost_threshold = ghost_threshold.value_or(0);
  r->global_distance_offset = global_distance_offset.value_or(0);
  r->horizontal_fov = horizontal_fov.value_or(std::array<float, 2>{-50.0F, 50.0F});
  r->vertical_fov = vertical_fov.value_or(std::array<float, 2>{-12.5F, 12.5F});
  r->invalid_distance = invalid_distance.value_or(768.0F);

  copy_prefix(r->rx_to_tx_map, rx_to_tx_map);
  if (main_to_probe_map) {
    copy_prefix(r->main_to_probe_map, *main_to_probe_map);
  } else {
    // Each channel maps to itself, twice over: entries i and n + i hold i.
    const std::size_t n = std::min<std::size_t>(channel_count, CHANNEL_SLOTS);
    // With channel_count 3, entries 0 to 5 become 0, 1, 2, 0, 1, 2. The second copy starts at n,
    // directly after the first, so the map needs room for twice the channel slots.
    for (std::size_t i = 0; i < n; ++i) {
      r->main_to_probe_map[i] = static_cast<std::uint16_t>(i);
      r->main_to_probe_map[n + i] = static_cast<std::uint16_t>(i);
    }
  }
  if (channel_mask) copy_prefix(r->channel_mask, *channel_mask);
  if (rgb_channel_map) copy_prefix(r->rgb_channel_map, *rgb_channel_map);
  if (rgb_offset) r->rgb_offset = *rgb_offset;

  // The list position is the slot: the first mirror in the file becomes mirror 0, whatever its
  // mirror_id says.
  for (std::size_t n = 0; n < std::min(primary_mirrors.size(), PRIMARY_MIRROR_SLOTS); ++n) {
    const ZenthPrimaryMirrorJson& in = primary_mirrors[n];
    ZenthMirror& out = r->primary_mirrors[n];
    out.encoder_offset = in.encoder_offset;
    out.encoder_scale = in.encoder_scale;
    out.position = in.position;
    out.orientation = in.orientation;
    // A missing list leaves the slot's initial values in place.
    if (in.theta_offsets) copy_prefix(out.theta_offsets, *in.theta_offsets);
    if (in.phi_offsets) copy_prefix(out.phi_offsets, *in.phi_offsets);
  }
  for (std::size_t n = 0; n < std::min(secondary_mirrors.size(), SECONDARY_MIRROR_SLOTS); ++n) {
    const ZenthSecondaryMirrorJson& in = secondary_mirrors[n];
    ZenthMirror& out = r->secondary_mirrors[n];
    out.encoder_offset = in.encoder_offset;
    out.encoder_scale = in.encoder_scale;
    out.position = in.position;
    out.orientation = in.orientation;
  }
  for (std::size_t n = 0; n < std::min(lasers.size(), LASER_SLOTS); ++n) {
    // The laser's slot stays as default_boxed made it; the thermal lists are all that is copied
    // for a laser.
    if (!lasers[n].reflectivity_thermal_cor_pars) continue;
    const auto& lists = *lasers[n].reflectivity_thermal_cor_pars;
    for (std::size_t k = 0; k < lists.size(); ++k) {
      copy_prefix(r->lasers[n].reflectivity_thermal_cor_pars[k], lists[k]);
    }
  }
  for (std::size_t n = 0; n < std::min(channels.size(), CHANNEL_SLOTS); ++n) {
    const ZenthChannelJson& in = channels[n];
    ZenthChannel& out = r->channels[n];
    // Channels refer to mirrors by slot number, so these ids have to match the list order used
    // above.
    out.primary_mirror_id = in.primary_mirror_id;
    out.secondary_mirror_id = in.secondary_mirror_id;
    out.position = in.position;
    out.orientation = in.orientation;
    out.distance_offsets = in.distance_offsets;
    out.reflectivity_scales = in.reflectivity_scales;
    if (in.reflectivity_encoder_cor_pars) copy_prefix(out.reflectivity_encoder_cor_pars, *in.reflectivity_encoder_cor_pars);
    if (in.reflectivity_short_range_cor_pars) {
      copy_prefix(out.reflectivity_short_range_cor_pars, *in.reflectivity_short_range_cor_pars);
    }
  }
  // The tree goes with this object; the caller drops it.
  return r;
}

}  // namespace orvane::calibration::zenth
