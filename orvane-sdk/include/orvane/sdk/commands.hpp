// The messages the root actor answers: the configuration update, and the
// queries and listener registrations it forwards to the manager that owns
// them. Each owns its payload; every reply is the manager's value or an SdkError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane/actor/address.hpp"
#include "orvane/actor/recipient.hpp"
#include "orvane/packet/panic.hpp"
#include "orvane/packet/point.hpp"
#include "orvane/packet/sensor_info.hpp"
#include "orvane/runtime/result.hpp"
#include "orvane/sdk/sdk_error.hpp"
#include "orvane/sensor/frame_aggregation_mode.hpp"
#include "orvane/source/packet.hpp"
#include "orvane/source/source_address.hpp"

namespace orvane {

namespace sensor {
class Sensor;
}

namespace sdk::command {

using Reply = Result<void, SdkError>;

/// A whole configuration text; its `sdk` table becomes the stored
/// configuration and reaches the managers whose section it holds.
struct Update {
  std::string text;
  using Reply = command::Reply;
};

/// A raw-packet listener, subscribed to every source now and later (parser manager).
struct RegisterParser {
  Recipient<Packet> recipient;
  using Reply = command::Reply;
};

/// A point-batch listener (parser manager).
struct ListenPoints {
  Recipient<packet::SharedPoints> recipient;
  using Reply = command::Reply;
};

/// A sensor-information listener (parser manager).
struct ListenSensorInfo {
  Recipient<packet::SharedSensorInfo> recipient;
  using Reply = command::Reply;
};

/// A panic-report listener (parser manager).
struct ListenPanicMessage {
  Recipient<packet::SharedPanicMessage> recipient;
  using Reply = command::Reply;
};

/// A frame listener: one Points per frame of every sensor, now and later (sensor manager).
struct ListenFrames {
  Recipient<packet::SharedPoints> recipient;
  using Reply = command::Reply;
};

/// The frame aggregation mode of every sensor, now and later (sensor manager).
struct SetFrameAggregationMode {
  sensor::FrameAggregationMode mode;
  using Reply = command::Reply;
};

/// The handles of the running sources, ascending (source manager).
struct GetSourceHandles {
  using Reply = Result<std::vector<std::uint64_t>, SdkError>;
};

/// The address of the running source with `handle` (source manager).
struct GetSourceByHandle {
  std::uint64_t handle = 0;
  using Reply = Result<SourceAddress, SdkError>;
};

/// The number of known sensors (sensor manager).
struct GetSensorCount {
  using Reply = Result<std::size_t, SdkError>;
};

/// The handles of the known sensors, in the sensor manager's table order (sensor manager).
struct GetSensorHandles {
  using Reply = Result<std::vector<std::uint64_t>, SdkError>;
};

/// The current information record of the sensor with `handle` (sensor manager).
struct GetSensorInfoByHandle {
  std::uint64_t handle = 0;
  using Reply = Result<packet::SharedSensorInfo, SdkError>;
};

/// The current information record of a sensor with `serial_number` (sensor manager).
struct GetSensorInfoBySerialNumber {
  std::uint32_t serial_number = 0;
  using Reply = Result<packet::SharedSensorInfo, SdkError>;
};

/// The address of the sensor's actor with `handle` (sensor manager).
struct GetSensorByHandle {
  std::uint64_t handle = 0;
  using Reply = Result<Address<sensor::Sensor>, SdkError>;
};

}  // namespace sdk::command
}  // namespace orvane
