// Commands that sources understand besides the framework's messages.
#pragma once

#include "orvane/actor/recipient.hpp"
#include "orvane/runtime/result.hpp"
#include "orvane/sensor/basic_sensor_info.hpp"
#include "orvane/source/source_error.hpp"

namespace orvane::source::command {

/// Registers a discovery listener with a network source's scanner.
struct ListenBasicSensorInfo {
  Recipient<BasicSensorInfo> recipient;
  using Reply = Result<void, SourceError>;
};

/// Unregisters a discovery listener from a network source's scanner.
struct UnlistenBasicSensorInfo {
  Recipient<BasicSensorInfo> recipient;
  using Reply = Result<void, SourceError>;
};

}  // namespace orvane::source::command
