// The library's calibration stages as the Sensor creates them. The calibrator
// and the image organizer are not part of this build yet: creating one is
// refused with a clear error, and the Sensor keeps running without it.
#include "orvane/sensor/calibration_stages.hpp"

namespace orvane::sensor {

namespace {

SensorError not_available(const char* stage) {
  return SensorError::custom(box_error(MessageError(std::string(stage) + " is not available in this build")));
}

class LibraryStages final : public CalibrationStageFactory {
 public:
  Result<CalibrationStage, SensorError> create_calibrator(CalibratorInputs) const override {
    return err(not_available("the calibrator"));
  }
  Result<CalibrationStage, SensorError> create_image_organizer(ImageOrganizerInputs) const override {
    return err(not_available("the image organizer"));
  }
};

}  // namespace

std::shared_ptr<const CalibrationStageFactory> calibration_stages() {
  static const auto stages = std::make_shared<const LibraryStages>();
  return stages;
}

}  // namespace orvane::sensor
