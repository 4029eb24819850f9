// The task that reacts to the core's sensor and source events (a new sensor
// gets its calibration and the control flags). It holds no reference to the
// library instance while it waits for events, so that deinitialization never
// waits for it.
#pragma once

#include "orvane/runtime/bounded_channel.hpp"
#include "orvane/runtime/task.hpp"
#include "orvane/sdk/sdk_event.hpp"
#include "sdk_types.hpp"

namespace orvane::cffi {

/// Takes the events in arrival order until the channel closes; the sensors
/// created since its last round and not removed after are set up once per
/// handle.
Task<void> sensor_event_task(BoundedChannel<SdkEvent>::Receiver events, SdkAddress sdk);

}  // namespace orvane::cffi
