/*
 * Pins down the text, kind and cause of calibration errors, and the ownership rules of the box
 * that holds a calibration of either family. The error test is table driven: each row pairs a
 * built error with its expected outputs, and one loop checks them all. The box test follows a
 * single record through construction, move and destruction. The two tests share no state.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures.hpp"
#include "orvane/calibration/box_calibration.hpp"
#include "orvane/calibration/calibration_error.hpp"

namespace orvane::calibration {
namespace {

using Kind = CalibrationError::Kind;

TEST(CalibrationError, MessagesAndDebugFormsOfEveryVariant) {
  struct Case {
    CalibrationError error;
    Kind kind;
    // Full text from report(): the error's own message, then a colon and the cause's text where
    // there is one. An IoError of "disk full" gives "could not dump calibration to file: disk
    // full".
    std::string report;
    // Plain string payloads appear in quotes here, while wrapped errors appear without them.
    std::string debug;
  };
  const Case cases[] = {
      {CalibrationError::load_cal_error(IoError::from_os(std::make_error_code(std::errc::no_such_file_or_directory))),
       Kind::LoadCalError, "could not load calibration from file: No such file or directory (os error 2)",
       "LoadCalError(No such file or directory (os error 2))"},
      {CalibrationError::dump_cal_error(IoError::invalid_data("disk full")), Kind::DumpCalError,
       "could not dump calibration to file: disk full", "DumpCalError(disk full)"},
      {CalibrationError::de_json_error(JsonError("eof at line 1 column 0")), Kind::DeJsonError,
       "could not deserialize calibration from json string: eof at line 1 column 0",
       "DeJsonError(eof at line 1 column 0)"},
      {CalibrationError::ser_json_error(JsonError("x")), Kind::SerJsonError,
       "could not serialize calibration to json string: x", "SerJsonError(x)"},
      {CalibrationError::invalid_calibration_after_de("lens_count should be less than or equal to 2"),
       Kind::InvalidCalibrationAfterDe, "deserialized calibration is invalid: lens_count should be less than or equal to 2",
       "InvalidCalibrationAfterDe(\"lens_count should be less than or equal to 2\")"},
      // The number, not the model's name.
      {CalibrationError::unsupported_sensor_model(25), Kind::UnsupportedSensorModel, "sensor model 25 is not supported",
       "UnsupportedSensorModel(25)"},
      {CalibrationError::unsupported_lens_distortion_model(7), Kind::UnsupportedLensDistortionModel,
       "lens distortion model 7 is not supported", "UnsupportedLensDistortionModel(7)"},
      {CalibrationError::bezier_overflow(3), Kind::BezierOverflow, "calculation in the bezier function of laser 3 overflowed",
       "BezierOverflow(3)"},
      {CalibrationError::negative_raw_distance(), Kind::NegativeRawDistance, "raw distance is not positive",
       "NegativeRawDistance"},
      {CalibrationError::negative_calibrated_distance(), Kind::NegativeCalibratedDistance,
       "calibrated distance is not positive", "NegativeCalibratedDistance"},
      {CalibrationError::invalid_reflectivity_scale(17), Kind::InvalidReflectivityScale,
       "reflectivity scale of laser 17 is invalid", "InvalidReflectivityScale(17)"},
      {CalibrationError::invalid_ray(), Kind::InvalidRay, "invalid orientation", "InvalidRay"},
      {CalibrationError::index_out_of_range("distance column", 40), Kind::IndexOutOfRange,
       "distance column index 40 is out of range", "IndexOutOfRange(\"distance column\", 40)"},
  };
  // The cause check at the end compares the enum's numeric value, so the four kinds that wrap an
  // IoError or JsonError must keep values 0 to 3. InvalidCalibrationAfterDe also prints a colon
  // and detail, but that is a string and not a cause.
  for (const auto& c : cases) {
    // Names the failing row, since the expectations below fail on the same lines for every row.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(report(c.error), c.report);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Only the wrapping variants have a cause.
    EXPECT_EQ(c.error.cause() != nullptr, static_cast<int>(c.kind) <= 3);
  }
}

TEST(BoxCalibration, TagsFamiliesAndReleasesTheRecordWithTheHandle) {
  BoxCalibration qfx_box(testing::qfx_from_text(testing::qfx_fixture()));
  // Fixes the numeric tag, so reordering the family enum fails here.
  EXPECT_EQ(static_cast<int>(qfx_box.family()), 0);
  EXPECT_NE(qfx_box.qfx(), nullptr);
  EXPECT_EQ(qfx_box.zenth(), nullptr);

  // Observes the record without keeping it alive, and is declared outside the block so it can be
  // checked after both boxes are gone.
  std::weak_ptr<const zenth::ZenthCalibration> record;
  {
    BoxCalibration zenth_box(zenth::ZenthCalibration::default_boxed());
    EXPECT_EQ(static_cast<int>(zenth_box.family()), 1);
    record = zenth_box.shared_zenth();
    // The move must carry ownership along, leaving the record alive.
    BoxCalibration moved(std::move(zenth_box));
    EXPECT_FALSE(record.expired());
  }
  // Any owner left over after the block would keep the record from expiring.
  EXPECT_TRUE(record.expired());
  // A null record is rejected at construction; the typed empty pointer selects the qfx overload.
  EXPECT_THROW(BoxCalibration(std::unique_ptr<qfx::Calibration>()), std::invalid_argument);
}

}  // namespace
}  // namespace orvane::calibration
