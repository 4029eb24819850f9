/*
 * Tests how the qfx JSON reader and the file loader accept or refuse calibration data. Most cases
 * start from the valid fixture, change it in one respect and compare either the error report or
 * the fields of the resulting record. Structural changes go through the parsed document, while
 * faults that a JSON writer cannot express are spliced into the text. CalibrationJson::from_json
 * is tested on text alone, and Calibration::load on temporary files, so the later tests also cover
 * reading and conversion to the final record.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "fixtures.hpp"
#include "orvane/calibration/qfx/calibration.hpp"
#include "orvane/calibration/qfx/calibration_json.hpp"

namespace orvane::calibration::qfx {
namespace {

using nlohmann::json;
using testing::expect_refused;
using testing::mutated;
using testing::qfx_fixture;

// Cases with this prefix give no detail, so their report is compared whole. They hold well-formed
// JSON of the right types whose counts, lists and switches do not agree.
const std::string INVALID = "deserialized calibration is invalid: ";
// Cases with this prefix add a detail, and only the start of the report and that fragment are
// checked, because the full text also carries a position.
const std::string DE_JSON = "could not deserialize calibration from json string: ";

// One refused change to the fixture. The change edits the parsed document in place, and each case
// gets a fresh copy, so cases do not affect each other.
struct Failure {
  const char* name;
  std::function<void(json&)> change;
  std::string report;  // exact report, or with `detail` the start of it
  std::string detail = {};
};

TEST(QfxCalibrationJson, MutationsOfTheValidFileFailWithTheirError) {
  const Failure cases[] = {
      {"lens count above 2 even with three centres",
       [](json& j) {
         // The third centre makes the list agree with the count. Without it the case could not
         // tell the limit check from the check of the list length.
         j["lens_count"] = 3;
         j["optical_centers"].push_back({0.0, 0.0, 0.0});
       },
       INVALID + "lens_count should be less than or equal to 2"},
      {"laser count above 96", [](json& j) { j["laser_count"] = 97; },
       INVALID + "laser_count should be less than or equal to 96"},
      {"parameter count above 144", [](json& j) { j["lens_distortion_par_count"] = 145; },
       INVALID + "lens_distortion_par_count should be less than or equal to 144"},
      {"one centre for two lenses", [](json& j) { j["optical_centers"].erase(1); },
       INVALID + "array optical_centers should have 2 elements"},
      {"four lasers for five", [](json& j) { j["laser_count"] = 5; },
       INVALID + "array laser_calibrations should have 5 elements"},
      {"four parameters for five, named by their text", [](json& j) { j["lens_distortion_pars"].erase(4); },
       INVALID + "array lens_distortion_parameters should have 5 elements"},
      {"short-range set missing", [](json& j) { j["laser_calibrations"][2].erase("reflectivity_short_range_cor_pars"); },
       INVALID + "could not find reflectivity_short_range_cor_pars"},
      {"encoder set missing", [](json& j) { j["laser_calibrations"][3].erase("reflectivity_encoder_cor_pars"); },
       INVALID + "could not find reflectivity_encoder_cor_pars"},
      {"thermal set null", [](json& j) { j["laser_calibrations"][0]["reflectivity_thermal_cor_pars"] = nullptr; },
       INVALID + "could not find reflectivity_thermal_cor_pars"},
      {"fine tuning set missing", [](json& j) { j["laser_calibrations"][1].erase("fine_tuning_pars"); },
       INVALID + "could not find fine_tuning_pars"},
      {"Bezier mapping needs the lens set",
       [](json& j) {
         // With the switch at 2 the lens set of each used laser is required. The same removal is
         // accepted further down, where the switch keeps its fixture value.
         j["lens_distortion_fine_tuning_switch"] = 2;
         j["laser_calibrations"][1].erase("lens_distortion_pars");
       },
       INVALID + "could not find lens_distortion_pars"},
      {"first failing condition of the first failing laser",
       [](json& j) {
         // Laser 1 lacks two sets and laser 2 lacks another. The expected report names the encoder
         // set of laser 1, which shows that lasers are checked in list order and that the encoder
         // set comes before fine tuning within a laser, whatever the order of these edits.
         j["laser_calibrations"][1].erase("fine_tuning_pars");
         j["laser_calibrations"][2].erase("reflectivity_short_range_cor_pars");
         j["laser_calibrations"][1].erase("reflectivity_encoder_cor_pars");
       },
       INVALID + "could not find reflectivity_encoder_cor_pars"},
      {"required laser key missing", [](json& j) { j["laser_calibrations"][0].erase("distance_offset"); }, DE_JSON,
       "missing field `distance_offset`"},
      {"required root key missing", [](json& j) { j.erase("signature_timestamp"); }, DE_JSON,
       "missing field `signature_timestamp`"},
      {"integer written as real", [](json& j) { j["model"] = 22.0; }, DE_JSON,
       "invalid type: floating point `22`, expected u16"},
      {"negative unsigned", [](json& j) { j["laser_count"] = -1; }, DE_JSON,
       "invalid value: integer `-1`, expected u16"},
      {"i16 out of range", [](json& j) { j["laser_calibrations"][0]["image_offset_x"] = 32768; }, DE_JSON,
       "invalid value: integer `32768`, expected i16"},
      {"switch above u8", [](json& j) { j["reflectivity_encoder_cor_switch"] = 256; }, DE_JSON,
       "invalid value: integer `256`, expected u8"},
      {"fixed array too short", [](json& j) { j["laser_calibrations"][0]["reflectivity_scales"].erase(0); }, DE_JSON,
       "invalid length 31, expected an array of length 32"},
      {"fixed array too long", [](json& j) { j["lens_distortion_order"].push_back(1); }, DE_JSON,
       "invalid length 3, expected an array of length 2"},
      {"centre of two coordinates", [](json& j) { j["optical_centers"][0].erase(2); }, DE_JSON,
       "invalid length 2, expected an array of length 3"},
      {"null distance corrections", [](json& j) { j["laser_calibrations"][0]["distance_corrections"] = nullptr; },
       DE_JSON, "invalid type: null, expected an array of length 32"},
      {"null in a required number", [](json& j) { j["focal_length"] = nullptr; }, DE_JSON,
       "invalid type: null, expected f64"},
      {"text where a text is not", [](json& j) { j["model_name"] = 22; }, DE_JSON,
       "invalid type: integer `22`, expected a string"},
      {"record written as an array", [](json& j) { j = json::array({22}); }, DE_JSON,
       "invalid type: sequence, expected struct CalibrationJson"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The changed document is written out again before reading, so these cases are always
    // syntactically valid JSON and fail on content.
    expect_refused(CalibrationJson::from_json(mutated(qfx_fixture(), c.change)), c.report, c.detail);
  }
}

TEST(QfxCalibrationJson, TextFaultsFailWithDeJsonError) {
  const std::string valid = qfx_fixture();
  // Inserting just after this brace puts a key in front of the fixture's own keys. A second model
  // key there makes the fixture's later one the duplicate.
  const std::size_t brace = valid.find('{');
  struct Case {
    const char* name;
    std::string text;
    std::string detail;
  };
  // The integer 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit value
  // can hold. Its key is erased first, since otherwise the fault could be reported as a duplicate
  // key.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + valid, "byte-order mark is not allowed at line 1 column 1"},
      {"text after the object", valid + " x", "syntax error"},
      {"second object", valid + "{}", "syntax error"},
      {"empty text", "", "syntax error"},
      {"duplicate key", std::string(valid).insert(brace + 1, "\"model\": 22,"), "duplicate field `model`"},
      {"number beyond the double range", std::string(valid).insert(brace + 1, "\"x\": 1e400,"), "number overflow parsing '1e400' at line 1 column"},
      {"integer beyond 64 bits",
       mutated(valid, [](json& j) { j.erase("signature_timestamp"); }).replace(0, 1, "{\"signature_timestamp\": 18446744073709551616,"),
       "expected u64"},
      {"invalid UTF-8 in a string", mutated(valid, [](json& j) { j["model_name"] = "W"; }).replace(0, 1, "{\"z\": \"\xC3\x28\","),
       "invalid string"},
      {"comment", "// calibration\n" + valid, "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = CalibrationJson::from_json(c.text);
    ASSERT_FALSE(result.ok());
    // The outer message is the same for each of these faults. What went wrong is found only in the
    // cause, which is why the detail is searched there.
    EXPECT_EQ(result.error().message(), "could not deserialize calibration from json string");
    // The assertion has to stop the test here, because the next line dereferences the cause.
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_NE(result.error().cause()->message().find(c.detail), std::string::npos) << result.error().cause()->message();
  }
}

TEST(QfxCalibrationJson, ReaderFaultsNameTheirPosition) {
  const std::string text = "{\n  \"model\": 22,\n  \"model\": 22\n}";
  auto result = CalibrationJson::from_json(text);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().cause()->message(), "duplicate field `model` at line 3 column 13");
}

// Checks that -0 passes as an unsigned integer in fields of different widths, while -1 is still
// refused. A reader that took -0 for a real or a negative number would fail here.
TEST(QfxCalibrationJson, MinusZeroIsTheIntegerZero) {
  // The JSON writer cannot produce "-0", so it goes into the text directly.
  for (const char* key : {"reflectivity_thermal_cor_switch", "file_version", "signature_timestamp", "lens_count"}) {
    SCOPED_TRACE(key);
    std::string text = mutated(qfx_fixture(), [&](json& j) {
      // The key must leave the document before it is written, or the spliced one would be a
      // duplicate.
      j.erase(key);
      // A lens count of zero needs an empty list of centres, otherwise the length check would
      // refuse the file for a reason unrelated to -0.
      if (std::string_view(key) == "lens_count") j["optical_centers"] = json::array();
    });
    // The written document starts with its opening brace, so replacing one character puts the new
    // key first and leaves the fixture's other keys behind the comma.
    text.replace(0, 1, "{\"" + std::string(key) + "\": -0,");
    auto result = CalibrationJson::from_json(text);
    ASSERT_TRUE(result.ok()) << report(result.error());
  }
  auto negative = CalibrationJson::from_json(
      mutated(qfx_fixture(), [](json& j) { j.erase("file_version"); }).replace(0, 1, "{\"file_version\": -1,"));
  ASSERT_FALSE(negative.ok());
  EXPECT_NE(report(negative.error()).find("invalid value: integer `-1`, expected u16"), std::string::npos);
}

// A change that must still load, with the check to run on the loaded record. The check sees the
// final Calibration, after defaults, rounding and derived values have been applied.
struct Accepted {
  const char* name;
  std::function<void(json&)> change;
  std::function<void(const Calibration&)> check;
};

TEST(QfxCalibration, AcceptedVariationsAndTheirRecord) {
  const Accepted cases[] = {
      {"the valid file", [](json&) {},
       [](const Calibration& c) {
         EXPECT_EQ(c.model, 22);
         EXPECT_EQ(c.laser_count, 4);
         EXPECT_EQ(c.optical_centers[1][0], -0.01);
         // The shears and scaled offsets are derived while the record is built. They are compared
         // exactly, so a different order of the floating-point operations in the conversion could
         // fail these lines.
         EXPECT_EQ(c.shear_zx, 1e-07 / 5e-06);
         EXPECT_EQ(c.shear_xz, -5e-08 / 6e-06);
         // Laser 3: encoder scale 1.03, image offsets 60 and -45.
         EXPECT_EQ(c.laser_calibrations[3].scaled_image_offset_x, 1.03 * 60 * 5e-06);
         EXPECT_EQ(c.laser_calibrations[3].scaled_image_offset_z, 1.03 * -45 * 6e-06);
         EXPECT_EQ(c.laser_calibrations[3].lens_id, 1);
         EXPECT_EQ(c.laser_calibrations[3].encoder_offset[1], -3);
         EXPECT_EQ(c.laser_calibrations[0].distance_corrections[3], -3);  // -2.5 rounds away from zero
         EXPECT_EQ(c.lens_distortion_pars[4], 0.002);
         // The fixture gives five parameters, so slot 5 is the first unused one and must be zero.
         EXPECT_EQ(c.lens_distortion_pars[5], 0.0);
         // Four lasers are in use, and the slot after them stays zero as well.
         EXPECT_EQ(c.laser_calibrations[4].encoder_scale, 0.0);
       }},
      {"distance corrections rounded half away and clamped",
       [](json& j) {
         auto& d = j["laser_calibrations"][0]["distance_corrections"];
         // Halves move away from zero, so 1.5 becomes 2 and -1.5 becomes -2, while 2.4999 becomes
         // 2. Values beyond 16 bits stop at the nearest limit: 40000 gives 32767 and -40000 gives
         // -32768.
         d[0] = 1.5;
         d[1] = -1.5;
         d[2] = 40000;
         d[3] = -40000;
         d[4] = 2.4999;
       },
       [](const Calibration& c) {
         const auto& d = c.laser_calibrations[0].distance_corrections;
         EXPECT_EQ(d[0], 2);
         EXPECT_EQ(d[1], -2);
         EXPECT_EQ(d[2], 32767);
         EXPECT_EQ(d[3], -32768);
         EXPECT_EQ(d[4], 2);
       }},
      {"optional sets left out with their switches off",
       [](json& j) {
         // These switches decide whether the matching sets are required. With them left on,
         // removing the sets below would be refused, as the mutation test shows.
         j["reflectivity_short_range_cor_switch"] = 0;
         j["lens_distortion_fine_tuning_switch"] = 0;
         for (const char* key : {"encoder_offset", "distance_corrections", "reflectivity_short_range_cor_pars",
                                 "fine_tuning_pars", "lens_distortion_pars"}) {
           j["laser_calibrations"][2].erase(key);
         }
         // For an optional key null counts as absent, so laser 1 must get the same zero offsets as
         // laser 2, which has no key.
         j["laser_calibrations"][1]["encoder_offset"] = nullptr;
       },
       [](const Calibration& c) {
         const auto& l = c.laser_calibrations[2];
         // The empty braces build arrays of zeros, so each comparison covers the whole set and not
         // just its first entry.
         EXPECT_EQ(l.encoder_offset, (std::array<std::int16_t, 2>{}));
         EXPECT_EQ(l.distance_corrections, (std::array<std::int16_t, 32>{}));
         EXPECT_EQ(l.reflectivity_short_range_cor_pars, (std::array<double, 8>{}));
         EXPECT_EQ(l.fine_tuning_pars, (std::array<double, 6>{}));
         EXPECT_EQ(l.lens_distortion_pars, (std::array<double, 20>{}));
         EXPECT_EQ(c.laser_calibrations[1].encoder_offset, (std::array<std::int16_t, 2>{}));
       }},
      {"fine tuning 1 needs no lens set", [](json& j) { j["laser_calibrations"][0].erase("lens_distortion_pars"); },
       [](const Calibration& c) { EXPECT_EQ(c.laser_calibrations[0].lens_distortion_pars[2], 0.0); }},
      {"unknown keys, with any content, are skipped",
       [](json& j) {
         // The nested null and the mixed types show that the content of an unknown key is not held
         // to the types of the record.
         j["comment"] = json::parse(R"({"a": [1, {"b": null}], "c": "d"})");
         j["laser_calibrations"][0]["note"] = true;
       },
       [](const Calibration& c) { EXPECT_EQ(c.model, 22); }},
      {"integers accepted as reals", [](json& j) { j["focal_length"] = 1; },
       [](const Calibration& c) { EXPECT_EQ(c.focal_length, 1.0); }},
      {"ids and switches are not checked",
       [](json& j) {
         // The values only have to fit their integer types. A lens id of 9 is kept although the
         // fixture has two lenses, so code that uses the id as an index cannot count on the reader
         // for its range.
         j["laser_calibrations"][0]["lens_id"] = 9;
         j["lens_distortion_model"] = 77;
         j["lens_distortion_order"] = {500, 7};
       },
       [](const Calibration& c) {
         EXPECT_EQ(c.laser_calibrations[0].lens_id, 9);
         EXPECT_EQ(c.lens_distortion_model, 77);
         EXPECT_EQ(c.lens_distortion_order[0], 500);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file must outlive the load, and it is removed at the end of each pass of the loop.
    const testing::TempFile file(mutated(qfx_fixture(), c.change));
    auto loaded = Calibration::load(file.path());
    ASSERT_TRUE(loaded.ok()) << report(loaded.error());
    c.check(**loaded);
  }
}

TEST(QfxCalibration, LoadFailsOnUnreadableFiles) {
  auto missing = Calibration::load("/nonexistent/calibration_1.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(report(missing.error()), "could not load calibration from file: No such file or directory (os error 2)");

  // The byte 0xFF cannot occur in UTF-8. Through load this is reported as a failure to read the
  // file, not as the JSON error that from_json gives for invalid UTF-8 in its text.
  const testing::TempFile not_utf8(std::string("{\"model\": \"\xFF\"}"));
  auto bad = Calibration::load(not_utf8.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(report(bad.error()), "could not load calibration from file: stream did not contain valid UTF-8");

  // These paths must be refused by their type before reading starts. Opening the pipe for reading
  // could wait for a writer, and reading the zero device to its end would not finish.
  for (const auto& [what, path] : testing::special_files(not_utf8)) {
    SCOPED_TRACE(what);
    auto special = Calibration::load(path);
    ASSERT_FALSE(special.ok());
    EXPECT_EQ(report(special.error()), "could not load calibration from file: not a regular file");
  }
}

}  // namespace
}  // namespace orvane::calibration::qfx
