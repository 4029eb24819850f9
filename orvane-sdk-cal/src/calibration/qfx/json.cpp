// Reading and checking the qfx calibration file, and building its record.
#include <cmath>
#include <string>

#include "../json/document.hpp"
#include "../read_file.hpp"
#include "orvane/calibration/qfx/calibration.hpp"
#include "orvane/calibration/qfx/calibration_json.hpp"
#include "orvane/calibration/saturate.hpp"

namespace orvane::calibration::qfx {

namespace {

using json::Node;
using json::Reader;

// Reads N reals from an array node in file order. The loop indexes up to N - 1 with no test of its
// own, so it relies on fixed_array being asked for that same N.
template <std::size_t N>
std::array<double, N> reals(const Reader& r, const Node& node) {
  std::array<double, N> out{};
  const auto elements = r.fixed_array(node, N);
  for (std::size_t i = 0; i < N; ++i) out[i] = r.real(elements[i]);
  return out;
}

// The 16-bit counterpart of reals. Elements go through r.integer, with none of the rounding and
// clamping that read_laser applies to distance_corrections.
template <std::size_t N>
std::array<std::int16_t, N> i16s(const Reader& r, const Node& node) {
  std::array<std::int16_t, N> out{};
  const auto elements = r.fixed_array(node, N);
  for (std::size_t i = 0; i < N; ++i) out[i] = r.integer<std::int16_t>(elements[i], "i16");
  return out;
}

// Optional parameter sets: absent or null means "not given".
template <std::size_t N>
std::optional<std::array<double, N>> optional_reals(const Reader& r, const Node& node) {
  if (Reader::is_null(node)) return std::nullopt;
  return reals<N>(r, node);
}

// A key's position here is the field number that read_laser switches on and that its
// required_except list names: "distance_corrections" sits at index 8 and is handled by case 8.
// Inserting or moving a key means renumbering both.
constexpr std::array<std::string_view, 14> LASER_KEYS = {
    "laser_id",
    "lens_id",
    "encoder_scale",
    "image_offset_x",
    "image_offset_z",
    "distance_offset",
    "reflectivity_scales",
    "encoder_offset",
    "distance_corrections",
    "reflectivity_short_range_cor_pars",
    "reflectivity_encoder_cor_pars",
    "reflectivity_thermal_cor_pars",
    "lens_distortion_pars",
    "fine_tuning_pars",
};

// Builds one laser record. r.object hands each field to the lambda as an index into LASER_KEYS,
// and the lambda writes into the captured local. Nothing here looks at the correction switches of
// the root object; check compares them with the optional sets afterwards.
LaserCalibrationJson read_laser(const Reader& r, const Node& node) {
  LaserCalibrationJson laser;
  // Indices 7 to 13 run from encoder_offset to fine_tuning_pars, the fields whose absence
  // Calibration::from_json can handle.
  constexpr auto required = json::required_except<14>({7, 8, 9, 10, 11, 12, 13});
  r.object(node, "LaserCalibrationJson", LASER_KEYS, required, [&](std::size_t field, const Node& v) {
    switch (field) {
      case 0: laser.laser_id = r.integer<std::uint16_t>(v, "u16"); break;
      case 1: laser.lens_id = r.integer<std::uint16_t>(v, "u16"); break;
      case 2: laser.encoder_scale = r.real(v); break;
      case 3: laser.image_offset_x = r.integer<std::int16_t>(v, "i16"); break;
      case 4: laser.image_offset_z = r.integer<std::int16_t>(v, "i16"); break;
      case 5: laser.distance_offset = r.integer<std::int16_t>(v, "i16"); break;
      case 6: laser.reflectivity_scales = reals<32>(r, v); break;
      case 7:
        // A null leaves encoder_offset unset, just as a missing key does, and
        // Calibration::from_json then uses {0, 0}.
        if (!Reader::is_null(v)) laser.encoder_offset = i16s<2>(r, v);
        break;
      case 8: {
        // Integers or reals, rounded half away from zero and clamped to 16 bits;
        // unlike the other sets, null is not accepted here.
        std::array<std::int16_t, 32> corrections{};
        const auto elements = r.fixed_array(v, 32);
        for (std::size_t i = 0; i < 32; ++i) {
          // Rounding comes before the narrowing: 12.5 becomes 13, -12.5 becomes -13, and 40000
          // ends at 32767.
          corrections[i] = saturate_cast<std::int16_t>(std::round(r.real(elements[i])));
        }
        // Assigned only once all 32 values have converted, so the optional never holds a
        // half-filled set.
        laser.distance_corrections = corrections;
        break;
      }
      case 9: laser.reflectivity_short_range_cor_pars = optional_reals<8>(r, v); break;
      case 10: laser.reflectivity_encoder_cor_pars = optional_reals<10>(r, v); break;
      case 11: laser.reflectivity_thermal_cor_pars = optional_reals<192>(r, v); break;
      case 12: laser.lens_distortion_pars = optional_reals<20>(r, v); break;
      case 13: laser.fine_tuning_pars = optional_reals<6>(r, v); break;
      default: break;
    }
  });
  return laser;
}

// As with LASER_KEYS, the position is the case number in read_root: "optical_centers" is index 10
// and "laser_calibrations" index 19. Keep the table and the switch in step.
constexpr std::array<std::string_view, 22> ROOT_KEYS = {
    "model",
    "model_name",
    "lens_count",
    "laser_count",
    "focal_length",
    "image_scale_x",
    "image_scale_z",
    "image_shear_zx",
    "image_shear_xz",
    "distance_scale",
    "optical_centers",
    "lens_distortion_model",
    "lens_distortion_order",
    "lens_distortion_par_count",
    "lens_distortion_pars",
    "lens_distortion_fine_tuning_switch",
    "reflectivity_short_range_cor_switch",
    "reflectivity_encoder_cor_switch",
    "reflectivity_thermal_cor_switch",
    "laser_calibrations",
    "file_version",
    "signature_timestamp",
};

// Gathers the root object without comparing any count with its array. JSON members may come in any
// order, so lens_count can follow optical_centers; check does the comparison once everything is
// read.
CalibrationJson read_root(const Reader& r, const Node& node) {
  CalibrationJson c;
  r.object(node, "CalibrationJson", ROOT_KEYS, json::required_except<22>({}), [&](std::size_t field, const Node& v) {
    switch (field) {
      case 0: c.model = r.integer<std::uint16_t>(v, "u16"); break;
      case 1: c.model_name = r.string(v); break;
      case 2: c.lens_count = r.integer<std::uint16_t>(v, "u16"); break;
      case 3: c.laser_count = r.integer<std::uint16_t>(v, "u16"); break;
      case 4: c.focal_length = r.real(v); break;
      case 5: c.image_scale_x = r.real(v); break;
      case 6: c.image_scale_z = r.real(v); break;
      case 7: c.image_shear_zx = r.real(v); break;
      case 8: c.image_shear_xz = r.real(v); break;
      case 9: c.distance_scale = r.real(v); break;
      case 10:
        // The list grows to whatever length the file has; check later holds it to lens_count.
        for (const Node& centre : r.array(v, "a sequence")) c.optical_centers.push_back(reals<3>(r, centre));
        break;
      case 11: c.lens_distortion_model = r.integer<std::uint16_t>(v, "u16"); break;
      case 12: {
        const auto order = r.fixed_array(v, 2);
        c.lens_distortion_order = {r.integer<std::uint16_t>(order[0], "u16"),
                                   r.integer<std::uint16_t>(order[1], "u16")};
        break;
      }
      case 13: c.lens_distortion_par_count = r.integer<std::uint16_t>(v, "u16"); break;
      case 14:
        for (const Node& par : r.array(v, "a sequence")) c.lens_distortion_pars.push_back(r.real(par));
        break;
      case 15: c.lens_distortion_fine_tuning_switch = r.integer<std::uint8_t>(v, "u8"); break;
      case 16: c.reflectivity_short_range_cor_switch = r.integer<std::uint8_t>(v, "u8"); break;
      case 17: c.reflectivity_encoder_cor_switch = r.integer<std::uint8_t>(v, "u8"); break;
      case 18: c.reflectivity_thermal_cor_switch = r.integer<std::uint8_t>(v, "u8"); break;
      case 19:
        // File order is kept and decides the slot of each laser in the final record. laser_id is
        // read but does not choose the position.
        for (const Node& laser : r.array(v, "a sequence")) c.laser_calibrations.push_back(read_laser(r, laser));
        break;
      case 20: c.file_version = r.integer<std::uint16_t>(v, "u16"); break;
      case 21: c.signature_timestamp = r.integer<std::uint64_t>(v, "u64"); break;
      default: break;
    }
  });
  return c;
}

// Returns the first problem found as a message, or nullopt when the record is consistent. The
// counts are held to the slot limits first and the array sizes to the counts next, so for a record
// that passes, the bounded copy loops in Calibration::from_json drop nothing.
std::optional<std::string> check(const CalibrationJson& c) {
  using std::to_string;
  if (c.lens_count > LENS_SLOTS) return "lens_count should be less than or equal to " + to_string(LENS_SLOTS);
  if (c.laser_count > LASER_SLOTS) return "laser_count should be less than or equal to " + to_string(LASER_SLOTS);
  if (c.lens_distortion_par_count > LENS_DISTORTION_PAR_SLOTS) {
    return "lens_distortion_par_count should be less than or equal to " + to_string(LENS_DISTORTION_PAR_SLOTS);
  }
  if (c.optical_centers.size() != c.lens_count) {
    return "array optical_centers should have " + to_string(c.lens_count) + " elements";
  }
  if (c.laser_calibrations.size() != c.laser_count) {
    return "array laser_calibrations should have " + to_string(c.laser_count) + " elements";
  }
  if (c.lens_distortion_pars.size() != c.lens_distortion_par_count) {
    return "array lens_distortion_parameters should have " + to_string(c.lens_distortion_par_count) + " elements";
  }
  // The switches are global but the parameter sets belong to lasers, so a single laser lacking a
  // switched-on set rejects the whole file. A set that is present while its switch is 0 is
  // accepted.
  for (const LaserCalibrationJson& laser : c.laser_calibrations) {
    if (c.reflectivity_short_range_cor_switch != 0 && !laser.reflectivity_short_range_cor_pars) {
      return "could not find reflectivity_short_range_cor_pars";
    }
    if (c.reflectivity_encoder_cor_switch != 0 && !laser.reflectivity_encoder_cor_pars) {
      return "could not find reflectivity_encoder_cor_pars";
    }
    if (c.reflectivity_thermal_cor_switch != 0 && !laser.reflectivity_thermal_cor_pars) {
      return "could not find reflectivity_thermal_cor_pars";
    }
    if (c.lens_distortion_fine_tuning_switch != 0 && !laser.fine_tuning_pars) return "could not find fine_tuning_pars";
    // The fine-tuning switch has three levels: 0 asks for nothing, 1 for fine_tuning_pars, and 2
    // or more for lens_distortion_pars as well. With 2 and both sets missing, fine_tuning_pars is
    // the one reported, being tested first.
    if (c.lens_distortion_fine_tuning_switch != 0 && c.lens_distortion_fine_tuning_switch != 1 &&
        !laser.lens_distortion_pars) {
      return "could not find lens_distortion_pars";
    }
  }
  return std::nullopt;
}

}  // namespace

// Runs in three stages: parse the text, read the fields, check them against each other. Failures
// of the first two come back as de_json_error, and a failed check as invalid_calibration_after_de,
// so a caller can tell malformed input from inconsistent values.
Result<CalibrationJson, CalibrationError> CalibrationJson::from_json(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc) return err(CalibrationError::de_json_error(JsonError(std::move(doc.error()))));
  CalibrationJson parsed;
  // A json::Fault thrown anywhere below read_root becomes an error result here. Other exceptions,
  // such as std::bad_alloc, pass through.
  try {
    parsed = read_root(json::Reader(*doc), doc->root());
  } catch (json::Fault& fault) {
    return err(CalibrationError::de_json_error(JsonError(std::move(fault.message))));
  }
  if (auto problem = check(parsed)) return err(CalibrationError::invalid_calibration_after_de(std::move(*problem)));
  return parsed;
}

// Flattens the parsed record into fixed tables and works out the combined factors once. It does
// not call check itself. model_name, laser_id, file_version and signature_timestamp are not
// carried over.
std::unique_ptr<Calibration> Calibration::from_json(const CalibrationJson& json) {
  // The zero start matters: slots beyond the file's counts, and parameter sets a laser did not
  // give, are never written below.
  auto c = std::make_unique<Calibration>();  // zeroed
  c->model = json.model;
  c->lens_count = json.lens_count;
  c->laser_count = json.laser_count;
  c->focal_length = json.focal_length;
  c->image_scale_x = json.image_scale_x;
  c->image_scale_z = json.image_scale_z;
  // Each shear is stored relative to an image scale, zx to x and xz to z: a shear of 0.5 with a
  // scale of 2 is kept as 0.25.
  c->shear_zx = json.image_shear_zx / json.image_scale_x;
  c->shear_xz = json.image_shear_xz / json.image_scale_z;
  c->distance_scale = json.distance_scale;
  // The bound protects the table when the caller passes a record that has not been through check;
  // surplus entries are then ignored.
  for (std::size_t i = 0; i < std::min(json.optical_centers.size(), LENS_SLOTS); ++i) {
    c->optical_centers[i] = json.optical_centers[i];
  }
  c->lens_distortion_model = json.lens_distortion_model;
  c->lens_distortion_order = json.lens_distortion_order;
  c->lens_distortion_par_count = json.lens_distortion_par_count;
  for (std::size_t i = 0; i < std::min(json.lens_distortion_pars.size(), LENS_DISTORTION_PAR_SLOTS); ++i) {
    c->lens_distortion_pars[i] = json.lens_distortion_pars[i];
  }
  c->lens_distortion_fine_tuning_switch = json.lens_distortion_fine_tuning_switch;
  c->reflectivity_short_range_cor_switch = json.reflectivity_short_range_cor_switch;
  c->reflectivity_encoder_cor_switch = json.reflectivity_encoder_cor_switch;
  c->reflectivity_thermal_cor_switch = json.reflectivity_thermal_cor_switch;
  // Slot k takes the k-th laser of the file, so the position in the array is what identifies a
  // laser from here on.
  for (std::size_t k = 0; k < std::min(json.laser_calibrations.size(), LASER_SLOTS); ++k) {
    const LaserCalibrationJson& in = json.laser_calibrations[k];
    LaserCalibration& out = c->laser_calibrations[k];
    out.lens_id = in.lens_id;
    out.encoder_offset = in.encoder_offset.value_or(std::array<std::int16_t, 2>{});
    out.distance_offset = in.distance_offset;
    out.encoder_scale = in.encoder_scale;
    // Encoder scale, offset and image scale are folded into one number: an offset of 100 with an
    // encoder scale of 2 and an image scale of 0.01 gives 2.
    out.scaled_image_offset_x = in.encoder_scale * in.image_offset_x * json.image_scale_x;
    out.scaled_image_offset_z = in.encoder_scale * in.image_offset_z * json.image_scale_z;
    out.distance_corrections = in.distance_corrections.value_or(std::array<std::int16_t, 32>{});
    out.reflectivity_scales = in.reflectivity_scales;
    // For a checked record, a set missing here has its correction switched off, so the zeros left
    // in place stand for "not given".
    if (in.reflectivity_short_range_cor_pars) out.reflectivity_short_range_cor_pars = *in.reflectivity_short_range_cor_pars;
    if (in.reflectivity_encoder_cor_pars) out.reflectivity_encoder_cor_pars = *in.reflectivity_encoder_cor_pars;
    if (in.reflectivity_thermal_cor_pars) out.reflectivity_thermal_cor_pars = *in.reflectivity_thermal_cor_pars;
    if (in.fine_tuning_pars) out.fine_tuning_pars = *in.fine_tuning_pars;
    if (in.lens_distortion_pars) out.lens_distortion_pars = *in.lens_distortion_pars;
  }
  return c;
}

// Chains the file read, CalibrationJson::from_json and the conversion above. A read failure, which
// includes text that is not valid UTF-8, is wrapped as load_cal_error; parse and check errors are
// passed on unchanged.
Result<std::unique_ptr<Calibration>, CalibrationError> Calibration::load(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return err(CalibrationError::load_cal_error(std::move(text.error())));
  auto parsed = CalibrationJson::from_json(*text);
  if (!parsed) return err(std::move(parsed.error()));
  return from_json(*parsed);
}

}  // namespace orvane::calibration::qfx
