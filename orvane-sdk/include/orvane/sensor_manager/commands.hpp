// The sensor manager's messages: the commands the Sdk forwards to it and the
// events it publishes about sensors that come and go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "orvane/actor/address.hpp"
#include "orvane/actor/recipient.hpp"
#include "orvane/packet/point.hpp"
#include "orvane/packet/sensor_info.hpp"
#include "orvane/sensor/frame_aggregation_mode.hpp"
#include "orvane/sensor_manager/sensor_manager_error.hpp"

namespace orvane {

namespace sensor {
class Sensor;
}

/// What the sensor manager tells its observers, in the order it happened.
struct SensorManagerEvent {
  /// A Sensor was created and stored for `handle`, new or replacing another.
  struct SensorCreated {
    Address<sensor::Sensor> address;
    std::uint64_t handle = 0;
  };
  /// The Sensor of `handle` left the manager's table and has stopped.
  struct SensorDeleted {
    std::uint64_t handle = 0;
  };
  std::variant<SensorCreated, SensorDeleted> event;
};

namespace sensor_manager::command {

using Reply = Result<void, SensorManagerError>;

/// Stops every Sensor and empties the table; one SensorDeleted per sensor.
struct Reset {
  using Reply = command::Reply;
};

/// Registers a frame listener with every Sensor, now and later.
struct ListenFrames {
  Recipient<packet::SharedPoints> recipient;
  using Reply = command::Reply;
};

/// The frame aggregation mode of every Sensor, now and later.
struct SetFrameAggregationMode {
  sensor::FrameAggregationMode mode;
  using Reply = command::Reply;
};

/// The latest information record of the sensor with `handle`.
struct GetSensorInfoByHandle {
  std::uint64_t handle = 0;
  using Reply = Result<packet::SharedSensorInfo, SensorManagerError>;
};

/// The latest information record of a sensor with `serial_number`.
struct GetSensorInfoBySerialNumber {
  std::uint32_t serial_number = 0;
  using Reply = Result<packet::SharedSensorInfo, SensorManagerError>;
};

/// The handles of every known sensor, unsorted; handled synchronously.
struct GetSensorHandles {
  using Reply = std::vector<std::uint64_t>;
};

/// The Sensor of `handle`; handled synchronously.
struct GetSensorByHandle {
  std::uint64_t handle = 0;
  using Reply = Result<Address<sensor::Sensor>, SensorManagerError>;
};

/// The number of known sensors; handled synchronously.
struct GetSensorCount {
  using Reply = std::size_t;
};

/// A configuration text (TOML) with the optional top-level tables `sensor`
/// and `config_defs`; handled synchronously.
struct Update {
  std::string text;
  using Reply = command::Reply;
};

}  // namespace sensor_manager::command
}  // namespace orvane
