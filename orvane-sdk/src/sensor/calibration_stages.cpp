// The library's calibration stages as the Sensor creates them: the calibrator
// and the image organizer, supervised by the Sensor through its stage reports.
#include "orvane/sensor/calibration_stages.hpp"

#include <utility>

#include "sensor/calibrator.hpp"
#include "sensor/image_organizer.hpp"

namespace orvane::sensor {

namespace {

template <class A>
Result<CalibrationStage, SensorError> as_stage(Result<Spawned<A>, SensorError> spawned) {
  if (!spawned.ok()) return err(std::move(spawned).error());
  auto s = std::move(spawned).value();
  return CalibrationStage{std::make_unique<AddressStageLink<A>>(std::move(s.address)), std::move(s.handle)};
}

class LibraryStages final : public CalibrationStageFactory {
 public:
  Result<CalibrationStage, SensorError> create_calibrator(CalibratorInputs in) const override {
    auto supervisor = supervise_as<Calibrator>(std::move(in.supervisor), StageKind::Calibrator);
    return as_stage(Calibrator::create(in.label, std::move(supervisor), [&](auto&) -> Result<Calibrator, SensorError> {
      return Calibrator(in.handle, in.serial_number, std::move(in.calibration), std::move(in.processor),
                        std::move(in.sensor_info));
    }));
  }
  Result<CalibrationStage, SensorError> create_image_organizer(ImageOrganizerInputs in) const override {
    auto supervisor = supervise_as<ImageOrganizer>(std::move(in.supervisor), StageKind::ImageOrganizer);
    return as_stage(
        ImageOrganizer::create(in.label, std::move(supervisor), [&](auto&) -> Result<ImageOrganizer, SensorError> {
          return ImageOrganizer(in.handle, in.serial_number, std::move(in.calibration), std::move(in.processor),
                                std::move(in.sensor_info));
        }));
  }
};

}  // namespace

std::shared_ptr<const CalibrationStageFactory> calibration_stages() {
  // Never destroyed: sensors of a host that exits without deinitializing may
  // still ask for it while static objects are torn down.
  static const auto* const stages = new std::shared_ptr<const LibraryStages>(std::make_shared<const LibraryStages>());
  return *stages;
}

}  // namespace orvane::sensor
