// The messages of a sensor's actors: the Sensor's commands and the questions
// the Sensor asks its processor.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "orvane/actor/recipient.hpp"
#include "orvane/calibration/box_calibration.hpp"
#include "orvane/packet/point.hpp"
#include "orvane/packet/sensor_info.hpp"
#include "orvane/runtime/result.hpp"
#include "orvane/sensor/frame_aggregation_mode.hpp"
#include "orvane/sensor/image_fwd.hpp"
#include "orvane/sensor/sensor_error.hpp"
#include "orvane/sensor_config/config/sensor_config.hpp"

namespace orvane::sensor::command {

using Reply = Result<void, SensorError>;

/// The sensor's latest information record.
struct GetSensorInfo {
  using Reply = packet::SharedSensorInfo;
};

/// Registers a listener of one point batch per frame.
struct ListenFrames {
  Recipient<packet::SharedPoints> recipient;
  using Reply = command::Reply;
};

/// Registers a listener of the sensor's raw-point batches, one by one.
struct ListenRawFrames {
  Recipient<packet::SharedRawPoints> recipient;
  using Reply = command::Reply;
};

/// Registers a listener of the sensor's range images.
struct ListenImage {
  Recipient<Image> recipient;
  using Reply = command::Reply;
};

/// How batches are grouped into frames from the next aggregated batch on.
struct SetFrameAggregationMode {
  FrameAggregationMode mode;
};

/// The sensor's calibration; (re)creates its calibration stages.
struct SetCalibration {
  calibration::BoxCalibration calibration;
  using Reply = command::Reply;
};

/// Sets up the sensor's configuration interface from the sensor section text:
/// only its top-level `config_defs` is read (a directory of definition files,
/// or the definitions themselves as a table).
struct Setup {
  std::string text;
  using Reply = command::Reply;
};

}  // namespace orvane::sensor::command

namespace orvane::sensor {

/// Whether the processor has frame listeners; handled synchronously.
struct HasFrameListener {
  using Reply = bool;
};

/// Whether the processor has image listeners; handled synchronously.
struct HasImageListener {
  using Reply = bool;
};

/// The sensor's configuration interface, absent until a set-up has built it;
/// handled synchronously. Copies share the definitions and the counter.
struct GetConfigInterface {
  using Reply = std::optional<sensor_config::SensorConfig>;
};

/// (has frame listeners, has image listeners); handled synchronously.
struct ListenerKinds {
  using Reply = std::pair<bool, bool>;
};

/// The Sensor's own note that the discovery of its set-up has ended; the
/// outcome waits in the Sensor.
struct SetupScanEnded {};

}  // namespace orvane::sensor
