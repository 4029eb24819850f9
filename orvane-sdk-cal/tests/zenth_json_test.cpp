/*
 * Tests how Zenth calibration JSON is checked, converted and loaded. Refused cases pin down the
 * error and the order of the checks, and accepted cases pin down the record that results,
 * including defaults, rounding, cut lists and unused slots. Nearly all start from the valid
 * fixture, changed as a parsed document and written out again. The reader's own tests work on
 * text, while the record tests mostly go through a temporary file and ZenthCalibration::load.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "fixtures.hpp"
#include "orvane/calibration/zenth/zenth_calibration.hpp"
#include "orvane/calibration/zenth/zenth_calibration_json.hpp"

namespace orvane::calibration::zenth {
namespace {

using nlohmann::json;
using testing::expect_refused;
using testing::mutated;
using testing::zenth_fixture;

// Used for files whose JSON and types are right but whose counts, lists or switches disagree.
// These cases give no detail, so the report must match exactly.
const std::string INVALID = "deserialized calibration is invalid: ";
// Used for text that is no valid JSON record or has a value of the wrong type or range. The cases
// add a fragment to look for, since the rest of the report also holds a position.
const std::string DE_JSON = "could not deserialize calibration from json string: ";

// A laser with its id but no thermal set. It can be read, and is refused only where a thermal set
// is required.
json laser_without_pars(int id) { return json{{"laser_id", id}}; }

// One refused change. Each case edits its own copy of the fixture, so the order of the cases does
// not matter.
struct Failure {
  const char* name;
  std::function<void(json&)> change;
  std::string report;  // exact report, or with `detail` the start of it
  std::string detail = {};
};

TEST(ZenthCalibrationJson, MutationsOfTheValidFileFailWithTheirError) {
  const Failure cases[] = {
      {"laser limit, whatever the list", [](json& j) { j["laser_count"] = 129; },
       INVALID + "laser_count should be less than or equal to 128"},
      {"channel limit", [](json& j) { j["channel_count"] = 2049; },
       INVALID + "channel_count should be less than or equal to 2048"},
      {"primary mirror limit", [](json& j) { j["primary_mirror_count"] = 5; },
       INVALID + "primary_mirror_count should be less than or equal to 4"},
      {"secondary mirror limit", [](json& j) { j["secondary_mirror_count"] = 3; },
       INVALID + "secondary_mirror_count should be less than or equal to 2"},
      {"limits checked in order",
       [](json& j) {
         // Both counts are too large and the report names the channel count, so the order of the
         // checks is fixed by the reader and not by the order of the edits.
         j["secondary_mirror_count"] = 3;
         j["channel_count"] = 3000;
       },
       INVALID + "channel_count should be less than or equal to 2048"},
      {"too few primary mirrors", [](json& j) { j["primary_mirrors"].erase(1); },
       INVALID + "array primary_mirrors should have 2 elements"},
      {"phi offsets shorter than the secondary mirrors", [](json& j) { j["primary_mirrors"][1]["phi_offsets"].erase(1); },
       INVALID + "phi_offsets should have 2 elements"},
      {"phi offsets missing", [](json& j) { j["primary_mirrors"][0].erase("phi_offsets"); },
       INVALID + "could not find phi_offsets"},
      {"phi offsets without secondary mirrors",
       [](json& j) {
         // With no secondary mirrors an offset list must be empty. The one entry of the first
         // mirror is refused, and the empty list of the second is what an acceptable one looks
         // like.
         j["secondary_mirror_count"] = 0;
         j["primary_mirrors"][0]["phi_offsets"] = {0.5};
         j["primary_mirrors"][1]["phi_offsets"] = json::array();
       },
       INVALID + "phi_offsets should have 0 elements"},
      {"too few secondary mirrors", [](json& j) { j["secondary_mirrors"].erase(0); },
       INVALID + "array secondary_mirrors should have 2 elements"},
      {"too few lasers", [](json& j) { j["laser_count"] = 3; }, INVALID + "array lasers should have 3 elements"},
      {"thermal set missing; a switch of 2 is on",
       [](json& j) {
         j["reflectivity_thermal_cor_switch"] = 2;
         j["lasers"][1].erase("reflectivity_thermal_cor_pars");
       },
       INVALID + "could not find reflectivity_thermal_cor_pars"},
      {"too few channels", [](json& j) { j["channel_count"] = 5; }, INVALID + "array channels should have 5 elements"},
      {"channel 0 is checked completely before channel 1",
       [](json& j) {
         // Each of the two channels lacks a different set. Reporting the short-range set of
         // channel 0 shows that the reader finishes one channel before the next, and does not go
         // through all channels for one set at a time.
         j["channels"][0].erase("reflectivity_short_range_cor_pars");
         j["channels"][1].erase("reflectivity_encoder_cor_pars");
       },
       INVALID + "could not find reflectivity_short_range_cor_pars"},
      {"encoder set missing", [](json& j) { j["channels"][3]["reflectivity_encoder_cor_pars"] = nullptr; },
       INVALID + "could not find reflectivity_encoder_cor_pars"},
      {"first missing key in declaration order",
       [](json& j) {
         // Three required keys are missing, and only the one declared first is reported, although
         // it is erased last here.
         j.erase("timestamp");
         j.erase("laser_count");
         j.erase("version");
       },
       DE_JSON, "missing field `version`"},
      {"count written as real", [](json& j) { j["laser_count"] = 3.0; }, DE_JSON,
       "invalid type: floating point `3`, expected u16"},
      {"negative count", [](json& j) { j["laser_count"] = -1; }, DE_JSON, "invalid value: integer `-1`, expected u16"},
      {"required key holding null", [](json& j) { j["model"] = nullptr; }, DE_JSON, "invalid type: null, expected u16"},
      {"modulus above 32 bits", [](json& j) { j["primary_encoder_modulus"] = 4294967296; }, DE_JSON,
       "expected u32"},
      {"offset above i32", [](json& j) { j["global_distance_offset"] = 2147483648; }, DE_JSON, "expected i32"},
      {"31 distance offsets", [](json& j) { j["channels"][2]["distance_offsets"].erase(0); }, DE_JSON,
       "invalid length 31, expected an array of length 32"},
      {"33 distance offsets", [](json& j) { j["channels"][2]["distance_offsets"].push_back(1); }, DE_JSON,
       "invalid length 33, expected an array of length 32"},
      {"real whose nearest float is infinite", [](json& j) { j["focal_length"] = 1e39; }, DE_JSON,
       "invalid value: floating point `1e+39`, expected f32"},
      {"negative real in an array, just past the float range",
       [](json& j) { j["channels"][1]["position"][2] = -3.4028236e38; }, DE_JSON, "expected f32"},
      {"distance offset above i16", [](json& j) { j["channels"][0]["distance_offsets"][4] = 40000; }, DE_JSON,
       "expected i16"},
      {"31 thermal lists", [](json& j) { j["lasers"][0]["reflectivity_thermal_cor_pars"].erase(0); }, DE_JSON,
       "invalid length 31, expected an array of length 32"},
      {"mirror id above u8", [](json& j) { j["channels"][0]["secondary_mirror_id"] = 256; }, DE_JSON, "expected u8"},
      {"two orientation angles for a channel", [](json& j) { j["channels"][0]["orientation"].erase(2); }, DE_JSON,
       "invalid length 2, expected an array of length 3"},
      {"channel written as an array", [](json& j) { j["channels"][0] = json::array({0, 0, 0}); }, DE_JSON,
       "invalid type: sequence, expected struct ZenthChannelJson"},
      {"text in a list of numbers", [](json& j) { j["rx_to_tx_map"][2] = "1"; }, DE_JSON,
       "invalid type: string \"1\", expected u16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(ZenthCalibrationJson::from_json(mutated(zenth_fixture(), c.change)), c.report, c.detail);
  }
}

TEST(ZenthCalibrationJson, TextFaultsFailWithDeJsonError) {
  const std::string valid = zenth_fixture();
  // This finds the first channel in the text. A position inserted there makes the channel hold
  // that key twice, which tests that duplicates are also caught in nested objects.
  const std::size_t channel = valid.find("\"channel_id\"");
  struct Case {
    const char* name;
    std::string text;
    std::string detail;
  };
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + valid, "byte-order mark"},
      {"text after the object", valid + "]", "syntax error"},
      {"empty text", "", "syntax error"},
      {"only white space", " \n\t", "syntax error"},
      {"duplicate key in a channel", std::string(valid).insert(channel, "\"position\": [0, 0, 0], "),
       "duplicate field `position`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ZenthCalibrationJson::from_json(c.text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), CalibrationError::Kind::DeJsonError);
    // The whole report is searched here, which includes the cause as well as the outer message.
    EXPECT_NE(report(result.error()).find(c.detail), std::string::npos) << report(result.error());
  }
}

// A change that must load, and the check of the record it leads to.
struct Accepted {
  const char* name;
  std::function<void(json&)> change;
  std::function<void(const ZenthCalibration&)> check;
};

// Reads a value at a byte offset of the record's image, independent of the member names, so a
// shifted layout is noticed. Copying the bytes avoids alignment and aliasing trouble. The caller
// must keep the offset plus the size of T within the image, as nothing checks it.
template <class T>
T read_at(const ZenthCalibration& c, std::size_t offset) {
  T value;
  std::memcpy(&value, c.bytes().data() + offset, sizeof value);
  return value;
}

TEST(ZenthCalibration, AcceptedVariationsAndTheirRecord) {
  const Accepted cases[] = {
      {"the valid file", [](json&) {},
       [](const ZenthCalibration& c) {
         EXPECT_EQ(c.model, 33);
         EXPECT_EQ(c.channel_count, 4);
         // The literals are floats because the record stores floats. Comparing with a double such
         // as 0.2 would fail, since the nearest float has a different value.
         EXPECT_EQ(c.raw_intensity_scale, 1.5F);
         EXPECT_EQ(c.global_distance_offset, 5);
         EXPECT_EQ(c.reflectivity_encoder_cor_switch, 1);
         EXPECT_EQ(c.secondary_mirrors[1].encoder_scale, 1.1e-05F);
         EXPECT_EQ(c.primary_mirrors[0].theta_offsets[1], 0.2F);
         EXPECT_EQ(c.primary_mirrors[1].theta_offsets[1], 0.0F);  // one entry given
         EXPECT_EQ(c.primary_mirrors[1].phi_offsets[1], -0.005F);
         EXPECT_EQ(c.secondary_mirrors[0].theta_offsets[0], 0.0F);
         EXPECT_EQ(c.channels[3].distance_offsets[31], 213);
         EXPECT_EQ(c.channels[2].secondary_mirror_id, 1);
         EXPECT_EQ(c.lasers[1].reflectivity_thermal_cor_pars[7][3], 9.5F);  // first four of six
         EXPECT_EQ(c.lasers[0].reflectivity_thermal_cor_pars[31][0], 23.1F);
         EXPECT_EQ(c.rx_to_tx_map[3], 1);
         EXPECT_EQ(c.rx_to_tx_map[4], 0);
         EXPECT_EQ(c.offset, 3);
         EXPECT_EQ(c.ghost_threshold, 100u);
         EXPECT_EQ(c.rgb_offset[1], -1);
         EXPECT_EQ(c.rgb_channel_map[3], 3);
         // Defaults, at their byte offsets.
         EXPECT_EQ(read_at<float>(c, 0x2C), -50.0F);
         // The five defaults stand one after the other, four bytes apart from 0x2C to 0x3C.
         EXPECT_EQ(read_at<float>(c, 0x30), 50.0F);
         EXPECT_EQ(read_at<float>(c, 0x34), -12.5F);
         EXPECT_EQ(read_at<float>(c, 0x38), 12.5F);
         EXPECT_EQ(read_at<float>(c, 0x3C), 768.0F);
         // Without a map each channel maps to itself, twice over.
         const std::uint16_t probe[] = {0, 1, 2, 3, 0, 1, 2, 3, 0};
         // Only the first entries are compared, as many as probe holds, and not the whole map.
         EXPECT_TRUE(std::equal(std::begin(probe), std::end(probe), c.main_to_probe_map.begin()));
       }},
      {"an extra key anywhere changes nothing",
       [](json& j) {
         j["extra"] = json::parse(R"({"a": 1, "a": [null, {"b": 2}]})");
         j["channels"][1]["note"] = "x";
       },
       [](const ZenthCalibration& c) {
         // The bytes of the complete record are compared with those of a fresh one from the
         // unchanged fixture, so an effect on any field would show.
         EXPECT_EQ(std::memcmp(&c, testing::zenth_from_text(zenth_fixture()).get(), sizeof c), 0);
       }},
      {"optional keys given as null take their defaults",
       [](json& j) {
         // The distance offset is 5 in the fixture. Getting 0 below shows that null selects the
         // default and does not keep an earlier value.
         j["invalid_distance"] = nullptr;
         j["global_distance_offset"] = nullptr;
         j["channel_mask"] = nullptr;
       },
       [](const ZenthCalibration& c) {
         EXPECT_EQ(c.invalid_distance, 768.0F);
         EXPECT_EQ(c.global_distance_offset, 0);
       }},
      {"optional keys given",
       [](json& j) {
         j["invalid_distance"] = 500;
         j["horizontal_fov"] = {-60, 60.5};
         j["vertical_fov"] = {-10, 10};
       },
       [](const ZenthCalibration& c) {
         EXPECT_EQ(c.invalid_distance, 500.0F);
         EXPECT_EQ(c.horizontal_fov[1], 60.5F);
         EXPECT_EQ(c.vertical_fov[0], -10.0F);
       }},
      {"reals just beyond the largest float round to it",
       [](json& j) {
         // As a double this is slightly above the largest float, about 3.40282347e38, but closer
         // to it than to the next step, so it rounds down. The halfway point is near
         // 3.40282357e38: -3.40282356e38 is still accepted, while -3.4028236e38 lies past it and
         // is refused in the mutation test.
         j["invalid_distance"] = 3.4028235e38;
         j["horizontal_fov"] = {-3.40282356e38, 0};
       },
       [](const ZenthCalibration& c) {
         EXPECT_EQ(c.invalid_distance, std::numeric_limits<float>::max());
         EXPECT_EQ(c.horizontal_fov[0], -std::numeric_limits<float>::max());
       }},
      {"longer lists are cut to their counts; extra lasers are never checked",
       [](json& j) {
         // The fixture has two lasers. A copy of laser 0 fills the third slot, and the two added
         // after it lie beyond the count, so their missing thermal sets are neither an error nor
         // stored.
         j["laser_count"] = 3;
         j["lasers"].push_back(j["lasers"][0]);
         j["lasers"].push_back(laser_without_pars(3));
         j["lasers"].push_back(laser_without_pars(4));
         j["channel_count"] = 3;
         j["primary_mirror_count"] = 1;
         j["secondary_mirror_count"] = 1;
         // The phi offsets must have exactly as many entries as there are secondary mirrors, so
         // they are shortened along with that count.
         for (auto& m : j["primary_mirrors"]) m["phi_offsets"] = {0.25};
       },
       [](const ZenthCalibration& c) {
         EXPECT_EQ(c.laser_count, 3);
         EXPECT_EQ(c.lasers[2].reflectivity_thermal_cor_pars[0][0], 20.0F);
         // Slots beyond the counts must be zero even though the file has data for them, as for the
         // fourth channel and the second mirrors below.
         EXPECT_EQ(c.lasers[3].reflectivity_thermal_cor_pars[0][0], 0.0F);
         EXPECT_EQ(c.channels[3].position[0], 0.0F);
         EXPECT_EQ(c.channels[3].distance_offsets[31], 0);
         EXPECT_EQ(c.primary_mirrors[1].encoder_offset, 0);
         EXPECT_EQ(c.secondary_mirrors[1].encoder_scale, 0.0F);
         const std::uint16_t probe[] = {0, 1, 2, 0, 1, 2, 0};
         EXPECT_TRUE(std::equal(std::begin(probe), std::end(probe), c.main_to_probe_map.begin()));
       }},
      {"no secondary mirrors with empty phi offsets",
       [](json& j) {
         // With a count of zero an empty list and a missing key are both accepted. With secondary
         // mirrors present, a missing list is refused.
         j["secondary_mirror_count"] = 0;
         j["primary_mirrors"][0]["phi_offsets"] = json::array();
         j["primary_mirrors"][1].erase("phi_offsets");
       },
       [](const ZenthCalibration& c) {
         EXPECT_EQ(c.secondary_mirror_count, 0);
         EXPECT_EQ(c.secondary_mirrors[0].encoder_offset, 0);
       }},
      {"a laser without thermal set leaves its slot zero and the next goes on",
       [](json& j) {
         // With the switch off a laser may lack its thermal set. Laser 1 must still land in slot 1
         // and not move up into the gap.
         j["reflectivity_thermal_cor_switch"] = 0;
         j["lasers"][0].erase("reflectivity_thermal_cor_pars");
         // Two of the four values are given, so the stored list is 1.5, 2.5, 0, 0.
         j["lasers"][1]["reflectivity_thermal_cor_pars"][0] = {1.5, 2.5};
       },
       [](const ZenthCalibration& c) {
         EXPECT_EQ(c.lasers[0].reflectivity_thermal_cor_pars[0][0], 0.0F);
         EXPECT_EQ(c.lasers[1].reflectivity_thermal_cor_pars[0], (std::array<float, 4>{1.5F, 2.5F, 0.0F, 0.0F}));
       }},
      {"maps are stored up to their slot counts",
       [](json& j) {
         j["rx_to_tx_map"] = json::array();
         // The list is longer than the map's 4096 slots. The last slot takes entry 4095, which is
         // 1 because 4095 is a multiple of 7, and the rest is dropped.
         for (int i = 0; i < 5000; ++i) j["rx_to_tx_map"].push_back(i % 7 + 1);
         // Ten entries are kept although the fixture has four channels, so the mask is not cut to
         // the channel count.
         j["channel_mask"] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
         // A given map is stored as it stands and padded with zeros. The repeated default is used
         // only where the key is absent.
         j["main_to_probe_map"] = {9, 8};
         j["theta_offsets"] = {1, 2, 3};
         j["primary_mirrors"][0]["theta_offsets"] = {0.5, 0.75, 1.0};
       },
       [](const ZenthCalibration& c) {
         EXPECT_EQ(c.rx_to_tx_map[4095], 4095 % 7 + 1);
         EXPECT_EQ(c.channel_mask[9], 1);
         EXPECT_EQ(c.channel_mask[10], 0);
         EXPECT_EQ(c.main_to_probe_map[1], 8);
         EXPECT_EQ(c.main_to_probe_map[2], 0);
         EXPECT_EQ(c.primary_mirrors[0].theta_offsets[1], 0.75F);
       }},
      {"no channels: the default map is all zero", [](json& j) { j["channel_count"] = 0; },
       [](const ZenthCalibration& c) {
         // The default map repeats the channel numbers, so with no channels there is nothing to
         // write and no slot may change.
         EXPECT_TRUE(std::all_of(c.main_to_probe_map.begin(), c.main_to_probe_map.end(), [](auto v) { return v == 0; }));
       }},
      {"list position decides the slot, not the id", [](json& j) { j["channels"][0]["channel_id"] = 7; },
       [](const ZenthCalibration& c) {
         // Channel 0 keeps its data in slot 0 after its id becomes 7, and slot 7 stays empty. Code
         // that looks up a channel by index therefore depends on the order of the list.
         EXPECT_EQ(c.channels[0].distance_offsets[0], -100);
         EXPECT_EQ(c.channels[7].distance_offsets[0], 0);
       }},
      {"integers accepted as floats", [](json& j) { j["raw_distance_scale"] = 1; },
       [](const ZenthCalibration& c) { EXPECT_EQ(c.raw_distance_scale, 1.0F); }},
      {"ids, modes and model are not checked",
       [](json& j) {
         j["model"] = 99;
         j["primary_mirror_mode"] = 255;
         // The id 9 is stored although the fixture has two secondary mirrors. Whoever uses it as
         // an index has to check its range.
         j["channels"][1]["secondary_mirror_id"] = 9;
       },
       [](const ZenthCalibration& c) {
         EXPECT_EQ(c.model, 99);
         EXPECT_EQ(c.channels[1].secondary_mirror_id, 9);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file has to exist until load has read it, and it goes away at the end of each pass.
    const testing::TempFile file(mutated(zenth_fixture(), c.change));
    auto loaded = ZenthCalibration::load(file.path());
    // A failed load must stop the test here, since the check dereferences the record.
    ASSERT_TRUE(loaded.ok()) << report(loaded.error());
    c.check(**loaded);
  }
}

TEST(ZenthCalibration, AllChannelSlotsCanBeFilled) {
  const std::string text = mutated(zenth_fixture(), [](json& j) {
    // With both switches off the channels may omit their correction sets, which keeps the text of
    // 2048 channels smaller.
    j["reflectivity_encoder_cor_switch"] = 0;
    j["reflectivity_short_range_cor_switch"] = 0;
    // This is a copy, taken before the list is replaced below. A reference into the list would not
    // survive that.
    json channel = j["channels"][1];
    channel.erase("reflectivity_encoder_cor_pars");
    channel.erase("reflectivity_short_range_cor_pars");
    j["channels"] = json::array();
    for (int i = 0; i < 2048; ++i) j["channels"].push_back(channel);
    j["channel_count"] = 2048;
  });
  auto record = testing::zenth_from_text(text);
  // The channels are identical, so the last slot must equal the first if the list was read to its
  // end.
  EXPECT_EQ(record->channels[2047].orientation, record->channels[0].orientation);
  // The default map runs through the channels twice. Entry 4095 is the last of the second pass,
  // and 4095 - 2048 gives 2047.
  EXPECT_EQ(record->main_to_probe_map[4095], 2047);
}

TEST(ZenthCalibration, LoadFailsOnUnreadableFiles) {
  auto missing = ZenthCalibration::load("/nonexistent/calibration_1.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(report(missing.error()), "could not load calibration from file: No such file or directory (os error 2)");
  // The two bytes are an overlong form of a slash, which UTF-8 forbids. A check that only looked
  // for lead and continuation bytes would let them pass.
  const testing::TempFile overlong(std::string("{\"model_name\": \"\xC0\xAF\"}"));
  auto bad = ZenthCalibration::load(overlong.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(report(bad.error()), "could not load calibration from file: stream did not contain valid UTF-8");
  // The directory, the pipe and the device must be turned away by their type, because a plain read
  // could block or never end.
  for (const auto& [what, path] : testing::special_files(overlong)) {
    SCOPED_TRACE(what);
    auto special = ZenthCalibration::load(path);
    ASSERT_FALSE(special.ok());
    EXPECT_EQ(report(special.error()), "could not load calibration from file: not a regular file");
  }
}

}  // namespace
}  // namespace orvane::calibration::zenth
