// For now the events are only taken off the channel, so that the Sdk never
// waits for room in it.
#include "sensor_event_task.hpp"

#include <utility>

namespace orvane::cffi {

Task<void> sensor_event_task(BoundedChannel<SdkEvent>::Receiver events, SdkAddress sdk) {
  (void)sdk;
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
  }
}

}  // namespace orvane::cffi
