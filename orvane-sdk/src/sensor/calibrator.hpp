// Calibrator: the stage of a sensor that turns its uncalibrated frames into
// calibrated ones. The actor only takes a permit and starts a job; jobs run on
// the runtime's blocking threads, convert their batches on the data-parallel
// pool and deliver to the processor in the order their frames arrived.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <orvane/actor/actor.hpp>
#include <orvane/calibration/box_calibration.hpp>
#include <orvane/calibration/raw_point.hpp>
#include <orvane/packet/point.hpp>
#include <orvane/packet/sensor_info.hpp>
#include <orvane/runtime/error.hpp>
#include <orvane/sensor/activate.hpp>
#include <orvane/sensor/frame.hpp>
#include <orvane/sensor/sensor_error.hpp>

#include "sensor/job_line.hpp"

namespace orvane::sensor {

/// Per-model factors of the raw values (first word, second word, range,
/// intensity) before calibration; the Zenth family takes them as they are.
calibration::RawScale raw_scale_for_model(std::uint16_t model) noexcept;

/// The model code as the stages keep it: the code of a known model, 0 otherwise.
std::uint16_t known_model(std::uint16_t code) noexcept;

/// The sensor's temperatures as the calibrator uses them: one per channel, all
/// 0.0 when any of them is unknown.
std::vector<double> calibrator_temperatures(const packet::SensorInfo& info);

/// A calibrated point in units of 1/65536 m, with the two slope residuals
/// packed into the six lowest bits of x, y and z.
packet::Point quantise_point(const calibration::CalPoint& point, std::uint16_t time_delta) noexcept;

/// One raw batch calibrated into one point batch with the same identity.
packet::SharedPoints calibrate_part(const calibration::BoxCalibration& calibration,
                                    const std::vector<double>& temperatures, std::uint16_t model,
                                    const packet::RawPoints& part);

class Calibrator : public Actor<Calibrator> {
 public:
  /// The handlers report no errors; the type is the one of the Sensor's stages.
  using Error = SensorError;

  /// `info` gives the model and the first temperatures (none: model 0, no
  /// temperatures); later records of the same sensor replace the temperatures.
  Calibrator(std::uint64_t handle, std::uint32_t serial_number, calibration::BoxCalibration calibration,
             Recipient<Frame> processor, packet::SharedSensorInfo info = nullptr, StageOptions options = {});

  /// "calibrator_" followed by the serial number.
  static std::string label_for(std::uint32_t serial_number);
  std::string label() const { return label_for(serial_number_); }

  Task<void> handle(RawFrame frame, Context<Calibrator>& ctx);
  Task<void> handle(packet::SharedSensorInfo info, Context<Calibrator>& ctx);
  void handle(Activate);

 private:
  /// Starts the job of one frame, which owns `turn` from then on.
  void calibrate(std::vector<packet::SharedRawPoints> parts, JobTurn turn);

  std::shared_ptr<const calibration::BoxCalibration> calibration_;
  std::shared_ptr<const std::vector<double>> temperatures_;
  Recipient<Frame> processor_;
  std::shared_ptr<JobLine> line_;
  std::uint64_t handle_;
  std::uint32_t serial_number_;
  std::uint16_t model_;
  bool idle_ = true;
  JobProbe probe_;
};

}  // namespace orvane::sensor
