// Selector: passes on one sensor's raw-point batches, waveforms, information
// records and panic reports, out of the records of every sensor that the
// parsers post, to the listeners registered with it.
#pragma once

#include <cstdint>

#include "orvane/actor/actor.hpp"
#include "orvane/packet/panic.hpp"
#include "orvane/packet/point.hpp"
#include "orvane/packet/sensor_info.hpp"
#include "orvane/packet/waveform.hpp"
#include "orvane/sensor/sensor_error.hpp"

namespace orvane::sensor {

class Selector : public Actor<Selector> {
 public:
  using Error = SensorError;

  explicit Selector(std::uint64_t handle) : handle_(handle) {}

  ObserverSet<packet::SharedRawPoints>& observers(ObserversOf<packet::SharedRawPoints>) { return raw_points_observers_; }
  ObserverSet<packet::SharedWaveform>& observers(ObserversOf<packet::SharedWaveform>) { return waveform_observers_; }
  ObserverSet<packet::SharedSensorInfo>& observers(ObserversOf<packet::SharedSensorInfo>) {
    return sensor_info_observers_;
  }
  ObserverSet<packet::SharedPanicMessage>& observers(ObserversOf<packet::SharedPanicMessage>) {
    return panic_message_observers_;
  }

  Task<void> handle(packet::SharedRawPoints m, Context<Selector>& ctx);
  Task<void> handle(packet::SharedWaveform m, Context<Selector>& ctx);
  Task<void> handle(packet::SharedSensorInfo m, Context<Selector>& ctx);
  Task<void> handle(packet::SharedPanicMessage m, Context<Selector>& ctx);

 private:
  ObserverSet<packet::SharedRawPoints> raw_points_observers_;
  ObserverSet<packet::SharedWaveform> waveform_observers_;
  ObserverSet<packet::SharedSensorInfo> sensor_info_observers_;
  ObserverSet<packet::SharedPanicMessage> panic_message_observers_;
  std::uint64_t handle_;
};

}  // namespace orvane::sensor
