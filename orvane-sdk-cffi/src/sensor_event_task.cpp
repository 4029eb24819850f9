// Each new sensor is set up in turn: its calibration file is looked up and
// handed to it, then it gets the current control flags. Failures are logged
// and never reach the host.
#include "sensor_event_task.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include "control_flags.hpp"
#include "export.hpp"
#include "orvane/logging/log.hpp"
#include "sdk_proxy.hpp"
#include "setup/sensor_setup.hpp"

namespace orvane::cffi {

namespace {
constexpr std::string_view kTarget = "velorin::runtime";

Task<void> set_up_sensor(SdkAddress sdk, std::uint64_t handle) {
  auto calibrated = co_await set_calibration(sdk, handle, platform_places());
  if (!calibrated.ok()) {
    ORVANE_WARN(kTarget,
                "Could not set calibration for sensor at " + handle_hex(handle) + ": " + report(calibrated.error()));
  }

  // Without an instance the library is going away: nothing is sent, nothing logged.
  std::shared_ptr<SdkProxy> proxy = load_instance();
  if (!proxy) co_return;
  auto flagged = co_await apply_control_flags(proxy->control_flags, sdk, handle);
  proxy.reset();
  if (!flagged.ok()) {
    ORVANE_WARN(kTarget, "Could not update control flags for sensor at " + handle_hex(handle) + ": " +
                             report(flagged.error()));
  }
}

}  // namespace

Task<void> sensor_event_task(BoundedChannel<SdkEvent>::Receiver events, SdkAddress sdk) {
  std::vector<std::uint64_t> created;
  std::unordered_map<std::uint64_t, bool> exists;  // by handle: a sensor after its last event
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    // Each handle with a sensor created since the last round is set up once,
    // in the order they first came, unless it was removed after. A sensor
    // replaced again meanwhile needs no set-up of its own: the handle leads to
    // its newest sensor anyway. Sensors replaced faster than they can be set
    // up (a stream of information packets whose serial number keeps changing)
    // would otherwise leave a backlog that grows for as long as the stream
    // lasts, each entry calibrating the same newest sensor again.
    created.clear();
    exists.clear();
    for (; event; event = events.try_recv()) {
      if (event->kind == SdkEvent::Kind::SensorCreated) {
        if (exists.insert_or_assign(event->handle, true).second) created.push_back(event->handle);
      } else if (event->kind == SdkEvent::Kind::SensorRemoved) {
        if (auto it = exists.find(event->handle); it != exists.end()) it->second = false;
      }
    }
    for (const std::uint64_t handle : created) {
      if (exists.at(handle)) co_await set_up_sensor(sdk, handle);
    }
  }
}

}  // namespace orvane::cffi
