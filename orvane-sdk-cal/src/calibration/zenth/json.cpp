// Reading and checking the Zenth calibration file.
#include <string>

#include "../json/document.hpp"
#include "../read_file.hpp"
#include "orvane/calibration/zenth/zenth_calibration.hpp"
#include "orvane/calibration/zenth/zenth_calibration_json.hpp"

namespace orvane::calibration::zenth {

namespace {

using json::Node;
using json::Reader;

// The loop indexes elements up to N without a check of its own, so it relies on fixed_array to
// refuse a node of another length.
template <std::size_t N>
std::array<float, N> floats(const Reader& r, const Node& node) {
  std::array<float, N> out{};
  const auto elements = r.fixed_array(node, N);
  for (std::size_t i = 0; i < N; ++i) out[i] = r.real32(elements[i]);
  return out;
}

// An empty list is accepted here. Lists read this way get their length limits later, in
// check_and_cut or when copy_prefix cuts them to the record's arrays.
std::vector<float> float_list(const Reader& r, const Node& node) {
  const auto elements = r.array(node, "a sequence");
  std::vector<float> out;
  out.reserve(elements.size());
  for (const Node& e : elements) out.push_back(r.real32(e));
  return out;
}

// The text in type names Int for the reader ("u16" for std::uint16_t), so a change of the template
// argument needs the matching change of the text.
template <class Int>
std::vector<Int> int_list(const Reader& r, const Node& node, std::string_view type) {
  const auto elements = r.array(node, "a sequence");
  std::vector<Int> out;
  out.reserve(elements.size());
  for (const Node& e : elements) out.push_back(r.integer<Int>(e, type));
  return out;
}

// A key's position in this array is the field number that read_primary switches on and that its
// required mask uses: "position" is entry 3 and lands in case 3. A key put in the middle shifts
// the cases and the mask numbers after it.
constexpr std::array<std::string_view, 7> PRIMARY_KEYS = {
    "mirror_id", "encoder_offset", "encoder_scale", "position", "orientation", "theta_offsets", "phi_offsets",
};

// Keys 5 and 6, the two offset lists, may be left out. Whether phi_offsets is really needed
// depends on the number of secondary mirrors, which is not known here, so check_and_cut decides
// that later.
ZenthPrimaryMirrorJson read_primary(const Reader& r, const Node& node) {
  ZenthPrimaryMirrorJson m;
  r.object(node, "ZenthPrimaryMirrorJson", PRIMARY_KEYS, json::required_except<7>({5, 6}),
           [&](std::size_t field, const Node& v) {
             switch (field) {
               case 0: m.mirror_id = r.integer<std::uint16_t>(v, "u16"); break;
               case 1: m.encoder_offset = r.integer<std::int32_t>(v, "i32"); break;
               case 2: m.encoder_scale = r.real32(v); break;
               case 3: m.position = floats<3>(r, v); break;
               case 4: m.orientation = floats<2>(r, v); break;
               case 5:
                 // A null leaves the optional empty, just as an absent key does, so later code has
                 // one "not given" state to test.
                 if (!Reader::is_null(v)) m.theta_offsets = float_list(r, v);
                 break;
               case 6:
                 if (!Reader::is_null(v)) m.phi_offsets = float_list(r, v);
                 break;
               default: break;
             }
           });
  return m;
}

// Same order rule as PRIMARY_KEYS. The first five entries agree, but the secondary mirrors have no
// offset lists.
constexpr std::array<std::string_view, 5> SECONDARY_KEYS = {
    "mirror_id", "encoder_offset", "encoder_scale", "position", "orientation",
};

ZenthSecondaryMirrorJson read_secondary(const Reader& r, const Node& node) {
  ZenthSecondaryMirrorJson m;
  // The empty exception list makes all five keys required.
  r.object(node, "ZenthSecondaryMirrorJson", SECONDARY_KEYS, json::required_except<5>({}),
           [&](std::size_t field, const Node& v) {
             switch (field) {
               case 0: m.mirror_id = r.integer<std::uint16_t>(v, "u16"); break;
               case 1: m.encoder_offset = r.integer<std::int32_t>(v, "i32"); break;
               case 2: m.encoder_scale = r.real32(v); break;
               case 3: m.position = floats<3>(r, v); break;
               case 4: m.orientation = floats<2>(r, v); break;
               default: break;
             }
           });
  return m;
}

constexpr std::array<std::string_view, 2> LASER_KEYS = {"laser_id", "reflectivity_thermal_cor_pars"};

ZenthLaserJson read_laser(const Reader& r, const Node& node) {
  ZenthLaserJson l;
  // The thermal lists, key 1, are optional at this stage; check_and_cut asks for them once the
  // thermal switch is non-zero.
  r.object(node, "ZenthLaserJson", LASER_KEYS, json::required_except<2>({1}), [&](std::size_t field, const Node& v) {
    switch (field) {
      case 0: l.laser_id = r.integer<std::uint16_t>(v, "u16"); break;
      case 1:
        if (!Reader::is_null(v)) {
          // The outer list is read as exactly 32 lists, while an inner list may have any length
          // and is cut to its row when into_calibration copies it. The optional is filled after
          // the last inner list has been read.
          const auto lists = r.fixed_array(v, 32);
          std::array<std::vector<float>, 32> pars;
          for (std::size_t k = 0; k < 32; ++k) pars[k] = float_list(r, lists[k]);
          l.reflectivity_thermal_cor_pars = std::move(pars);
        }
        break;
      default: break;
    }
  });
  return l;
}

// Positions here are the case numbers in read_channel. Entries 7 and 8 are the optional ones in
// its required mask.
constexpr std::array<std::string_view, 9> CHANNEL_KEYS = {
    "channel_id",
    "primary_mirror_id",
    "secondary_mirror_id",
    "position",
    "orientation",
    "distance_offsets",
    "reflectivity_scales",
    "reflectivity_encoder_cor_pars",
    "reflectivity_short_range_cor_pars",
};

ZenthChannelJson read_channel(const Reader& r, const Node& node) {
  ZenthChannelJson c;
  // The two correction lists may be absent or null as far as reading goes; the matching switches
  // in the root object make them compulsory in check_and_cut.
  r.object(node, "ZenthChannelJson", CHANNEL_KEYS, json::required_except<9>({7, 8}),
           [&](std::size_t field, const Node& v) {
             switch (field) {
               case 0: c.channel_id = r.integer<std::uint16_t>(v, "u16"); break;
               // The mirror ids are read as u8 and not compared with the mirror counts. A channel
               // naming secondary mirror 2 when there is none still loads, and the calculation
               // rejects its points one by one.
               case 1: c.primary_mirror_id = r.integer<std::uint8_t>(v, "u8"); break;
               case 2: c.secondary_mirror_id = r.integer<std::uint8_t>(v, "u8"); break;
               case 3: c.position = floats<3>(r, v); break;
               case 4: c.orientation = floats<3>(r, v); break;
               case 5: {
                 // The column count is fixed, so the loop fills the whole distance_offsets array
                 // and no column keeps a default.
                 const auto offsets = r.fixed_array(v, DISTANCE_COLUMNS);
                 for (std::size_t i = 0; i < DISTANCE_COLUMNS; ++i) {
                   c.distance_offsets[i] = r.integer<std::int16_t>(offsets[i], "i16");
                 }
                 break;
               }
               case 6: c.reflectivity_scales = floats<32>(r, v); break;
               case 7:
                 if (!Reader::is_null(v)) c.reflectivity_encoder_cor_pars = float_list(r, v);
                 break;
               case 8:
                 if (!Reader::is_null(v)) c.reflectivity_short_range_cor_pars = float_list(r, v);
                 break;
               default: break;
             }
           });
  return c;
}

// The position in this list ties three things together: the case number in read_root, the bit in
// its required mask and the size 35 given to required_except. "channels" is entry 25, so it is
// read in case 25; new keys are easiest to add at the end.
constexpr std::array<std::string_view, 35> ROOT_KEYS = {
    "model",
    "model_name",
    "version",
    "laser_count",
    "channel_count",
    "primary_mirror_count",
    "secondary_mirror_count",
    "raw_distance_scale",
    "raw_intensity_scale",
    "focal_length",
    "primary_encoder_modulus",
    "secondary_encoder_modulus",
    "primary_mirror_mode",
    "primary_encoder_direction",
    "secondary_mirror_mode",
    "reflectivity_encoder_cor_switch",
    "reflectivity_short_range_cor_switch",
    "reflectivity_thermal_cor_switch",
    "global_distance_offset",
    "horizontal_fov",
    "vertical_fov",
    "invalid_distance",
    "primary_mirrors",
    "secondary_mirrors",
    "lasers",
    "channels",
    "rx_to_tx_map",
    "main_to_probe_map",
    "offset",
    "ghost_threshold",
    "channel_mask",
    "rgb_channel_map",
    "rgb_offset",
    "file_version",
    "timestamp",
};

ZenthCalibrationJson read_root(const Reader& r, const Node& node) {
  ZenthCalibrationJson z;
  // Bit n is set when key n has to be present. The exceptions are 18 to 21 (distance offset,
  // fields of view, invalid distance) and 27 to 32 (probe map, offset, ghost threshold, mask and
  // the two rgb entries).
  constexpr auto required = json::required_except<35>({18, 19, 20, 21, 27, 28, 29, 30, 31, 32});
  r.object(node, "ZenthCalibrationJson", ROOT_KEYS, required, [&](std::size_t field, const Node& v) {
    // Optional members: absent or null means "not given".
    if (Reader::is_null(v) && ((required >> field) & 1U) == 0) return;
    // A null for a required key is not skipped above; it reaches its case and is handed to the
    // reader like any other value.
    switch (field) {
      case 0: z.model = r.integer<std::uint16_t>(v, "u16"); break;
      case 1: z.model_name = r.string(v); break;
      case 2: z.version = r.integer<std::uint16_t>(v, "u16"); break;
      case 3: z.laser_count = r.integer<std::uint16_t>(v, "u16"); break;
      case 4: z.channel_count = r.integer<std::uint16_t>(v, "u16"); break;
      case 5: z.primary_mirror_count = r.integer<std::uint16_t>(v, "u16"); break;
      case 6: z.secondary_mirror_count = r.integer<std::uint16_t>(v, "u16"); break;
      case 7: z.raw_distance_scale = r.real32(v); break;
      case 8: z.raw_intensity_scale = r.real32(v); break;
      case 9: z.focal_length = r.real32(v); break;
      case 10: z.primary_encoder_modulus = r.integer<std::uint32_t>(v, "u32"); break;
      case 11: z.secondary_encoder_modulus = r.integer<std::uint32_t>(v, "u32"); break;
      case 12: z.primary_mirror_mode = r.integer<std::uint8_t>(v, "u8"); break;
      case 13: z.primary_encoder_direction = r.integer<std::uint8_t>(v, "u8"); break;
      case 14: z.secondary_mirror_mode = r.integer<std::uint8_t>(v, "u8"); break;
      case 15: z.reflectivity_encoder_cor_switch = r.integer<std::uint8_t>(v, "u8"); break;
      case 16: z.reflectivity_short_range_cor_switch = r.integer<std::uint8_t>(v, "u8"); break;
      case 17: z.reflectivity_thermal_cor_switch = r.integer<std::uint8_t>(v, "u8"); break;
      case 18: z.global_distance_offset = r.integer<std::int32_t>(v, "i32"); break;
      case 19: z.horizontal_fov = floats<2>(r, v); break;
      case 20: z.vertical_fov = floats<2>(r, v); break;
      case 21: z.invalid_distance = r.real32(v); break;
      case 22:
        // The elements keep their file order, and into_calibration uses that order as the slot
        // number. The mirror_id inside an element is read but does not decide where it goes; the
        // same holds for laser_id and channel_id.
        for (const Node& m : r.array(v, "a sequence")) z.primary_mirrors.push_back(read_primary(r, m));
        break;
      case 23:
        for (const Node& m : r.array(v, "a sequence")) z.secondary_mirrors.push_back(read_secondary(r, m));
        break;
      case 24:
        for (const Node& l : r.array(v, "a sequence")) z.lasers.push_back(read_laser(r, l));
        break;
      case 25: {
        const auto channels = r.array(v, "a sequence");
        z.channels.reserve(channels.size());
        for (const Node& c : channels) z.channels.push_back(read_channel(r, c));
        break;
      }
      // The lengths of this map and of the optional lists below are not checked against a count. A
      // list longer than the record's array is cut when it is copied.
      case 26: z.rx_to_tx_map = int_list<std::uint16_t>(r, v, "u16"); break;
      case 27: z.main_to_probe_map = int_list<std::uint16_t>(r, v, "u16"); break;
      case 28: z.offset = r.integer<std::int32_t>(v, "i32"); break;
      case 29: z.ghost_threshold = r.integer<std::uint32_t>(v, "u32"); break;
      case 30: z.channel_mask = int_list<std::uint8_t>(r, v, "u8"); break;
      case 31: z.rgb_channel_map = int_list<std::uint16_t>(r, v, "u16"); break;
      case 32: {
        // Read as exactly two entries, since both are indexed directly below.
        const auto pair = r.fixed_array(v, 2);
        z.rgb_offset = std::array<std::int32_t, 2>{r.integer<std::int32_t>(pair[0], "i32"),
                                                   r.integer<std::int32_t>(pair[1], "i32")};
        break;
      }
      case 33: z.file_version = r.integer<std::uint16_t>(v, "u16"); break;
      case 34: z.timestamp = r.integer<std::uint64_t>(v, "u64"); break;
      default: break;
    }
  });
  return z;
}

// Gives the count messages one wording: should_have("phi_offsets", 2) reads "phi_offsets should
// have 2 elements".
std::string should_have(std::string_view what, std::size_t count) {
  return std::string(what) + " should have " + std::to_string(count) + " elements";
}

// A shorter list than its count fails; a longer one is cut to the count.
template <class T>
std::optional<std::string> match_count(std::vector<T>& list, std::size_t count, std::string_view name) {
  // With a count of 2, one primary mirror gives "array primary_mirrors should have 2 elements",
  // while three are cut to the first two. An empty result means success; a string is the problem.
  if (list.size() < count) return should_have("array " + std::string(name), count);
  list.resize(count);
  return std::nullopt;
}

// Returns the first problem found, or nothing when the tree is usable. The counts are limited
// first, then each list is cut to its count, and its elements are looked at after that, so entries
// past the count cannot cause a failure. On success each of the four lists is exactly as long as
// its count and fits the record's slots.
std::optional<std::string> check_and_cut(ZenthCalibrationJson& z) {
  using std::to_string;
  // A count equal to the number of slots is still allowed, here and in the three checks below.
  if (z.laser_count > LASER_SLOTS) return "laser_count should be less than or equal to " + to_string(LASER_SLOTS);
  if (z.channel_count > CHANNEL_SLOTS) {
    return "channel_count should be less than or equal to " + to_string(CHANNEL_SLOTS);
  }
  if (z.primary_mirror_count > PRIMARY_MIRROR_SLOTS) {
    return "primary_mirror_count should be less than or equal to " + to_string(PRIMARY_MIRROR_SLOTS);
  }
  if (z.secondary_mirror_count > SECONDARY_MIRROR_SLOTS) {
    return "secondary_mirror_count should be less than or equal to " + to_string(SECONDARY_MIRROR_SLOTS);
  }
  if (auto e = match_count(z.primary_mirrors, z.primary_mirror_count, "primary_mirrors")) return e;
  for (const ZenthPrimaryMirrorJson& m : z.primary_mirrors) {
    // A primary mirror needs one phi offset per secondary mirror. With two secondary mirrors a
    // list of three fails as well: unlike the outer lists, this one is not cut.
    if (z.secondary_mirror_count > 0) {
      if (!m.phi_offsets) return "could not find phi_offsets";
      if (m.phi_offsets->size() != z.secondary_mirror_count) return should_have("phi_offsets", z.secondary_mirror_count);
    } else if (m.phi_offsets && !m.phi_offsets->empty()) {
      // Without secondary mirrors, a missing list and an empty one both pass; a list with entries
      // contradicts the count.
      return should_have("phi_offsets", 0);
    }
  }
  if (auto e = match_count(z.secondary_mirrors, z.secondary_mirror_count, "secondary_mirrors")) return e;
  if (auto e = match_count(z.lasers, z.laser_count, "lasers")) return e;
  // Any non-zero switch value makes the lists compulsory for the lasers that were kept. Only their
  // presence is checked, so empty inner lists pass.
  if (z.reflectivity_thermal_cor_switch != 0) {
    for (const ZenthLaserJson& l : z.lasers) {
      if (!l.reflectivity_thermal_cor_pars) return "could not find reflectivity_thermal_cor_pars";
    }
  }
  if (auto e = match_count(z.channels, z.channel_count, "channels")) return e;
  for (const ZenthChannelJson& c : z.channels) {
    // A list that is present while its switch is 0 does no harm: it passes here and is copied into
    // the record all the same.
    if (z.reflectivity_encoder_cor_switch != 0 && !c.reflectivity_encoder_cor_pars) {
      return "could not find reflectivity_encoder_cor_pars";
    }
    if (z.reflectivity_short_range_cor_switch != 0 && !c.reflectivity_short_range_cor_pars) {
      return "could not find reflectivity_short_range_cor_pars";
    }
  }
  return std::nullopt;
}

}  // namespace

// Works in two stages with different errors. Bad JSON, a missing key or a value of the wrong type
// ends as de_json_error; a well-formed tree whose counts and lists disagree ends as
// invalid_calibration_after_de.
Result<ZenthCalibrationJson, CalibrationError> ZenthCalibrationJson::from_json(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc) return err(CalibrationError::de_json_error(JsonError(std::move(doc.error()))));
  ZenthCalibrationJson parsed;
  // The read functions above report problems by throwing json::Fault from any depth. The throw is
  // turned into a Result here; other exceptions, such as a failed allocation, pass through to the
  // caller.
  try {
    parsed = read_root(json::Reader(*doc), doc->root());
  } catch (json::Fault& fault) {
    return err(CalibrationError::de_json_error(JsonError(std::move(fault.message))));
  }
  // Runs on the complete tree because it compares fields with one another, such as a list with its
  // count, and it changes parsed by cutting the lists.
  if (auto problem = check_and_cut(parsed)) {
    return err(CalibrationError::invalid_calibration_after_de(std::move(*problem)));
  }
  return parsed;
}

// Reads the file, parses and checks the text, then builds the record, stopping at the first
// failure. A file error is wrapped here, while from_json already returns a CalibrationError that
// is passed on as it is.
Result<std::unique_ptr<ZenthCalibration>, CalibrationError> ZenthCalibration::load(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return err(CalibrationError::load_cal_error(std::move(text.error())));
  auto parsed = ZenthCalibrationJson::from_json(*text);
  if (!parsed) return err(std::move(parsed.error()));
  // into_calibration can be called on an rvalue only, hence the move. It has no error to report,
  // because from_json has already checked the counts.
  return std::move(*parsed).into_calibration();
}

}  // namespace orvane::calibration::zenth
