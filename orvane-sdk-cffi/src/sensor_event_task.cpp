// Each new sensor is set up in turn: its calibration file is looked up and
// handed to it, then it gets the current control flags. Failures are logged
// and never reach the host.
#include "sensor_event_task.hpp"

#include <utility>

#include "control_flags.hpp"
#include "export.hpp"
#include "orvane/logging/log.hpp"
#include "sdk_proxy.hpp"
#include "setup/sensor_setup.hpp"

namespace orvane::cffi {

namespace {
constexpr std::string_view kTarget = "velorin::runtime";
}  // namespace

Task<void> sensor_event_task(BoundedChannel<SdkEvent>::Receiver events, SdkAddress sdk) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    if (event->kind != SdkEvent::Kind::SensorCreated) continue;
    const std::uint64_t handle = event->handle;

    auto calibrated = co_await set_calibration(sdk, handle, platform_places());
    if (!calibrated.ok()) {
      ORVANE_WARN(kTarget,
                  "Could not set calibration for sensor at " + handle_hex(handle) + ": " + report(calibrated.error()));
    }

    // Without an instance the library is going away: nothing is sent, nothing logged.
    std::shared_ptr<SdkProxy> proxy = load_instance();
    if (!proxy) continue;
    auto flagged = co_await apply_control_flags(proxy->control_flags, sdk, handle);
    proxy.reset();
    if (!flagged.ok()) {
      ORVANE_WARN(kTarget, "Could not update control flags for sensor at " + handle_hex(handle) + ": " +
                               report(flagged.error()));
    }
  }
}

}  // namespace orvane::cffi
