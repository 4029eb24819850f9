// SensorScanner: the discovery child of a network source. A periodic actor that
// stays idle until its first tick; from then on it scans the source's local
// interfaces, one second after each scan has ended, and publishes every sensor
// found to its listeners under the handle its packets carry through the source.
#pragma once

#include <cstdint>
#include <utility>

#include "orvane/actor/actor.hpp"
#include "orvane/runtime/error.hpp"
#include "orvane/sensor/basic_sensor_info.hpp"
#include "orvane/sensor_config/sensor_scan/scan.hpp"

namespace orvane {

class SensorScanner : public Actor<SensorScanner> {
 public:
  /// The scanner never fails; its end is noticed only by the source awaiting it.
  using Error = MessageError;
  using ContextType = CronContext<SensorScanner>;

  SensorScanner(sensor_config::sensor_scan::SensorScan scan, std::uint32_t local_ip)
      : scan_(std::move(scan)), local_ip_(local_ip) {}

  /// The periodic task: one scan.
  Task<void> task(CronContext<SensorScanner>&) { return scan(); }

  /// Runs the discovery on every interface of the scan and publishes each
  /// sensor as it arrives; ends once every interface's discovery has ended.
  Task<void> scan();

  ObserverSet<BasicSensorInfo>& observers(ObserversOf<BasicSensorInfo>) noexcept { return observers_; }
  const sensor_config::sensor_scan::SensorScan& definition() const noexcept { return scan_; }
  std::uint32_t local_ip() const noexcept { return local_ip_; }

 private:
  sensor_config::sensor_scan::SensorScan scan_;
  ObserverSet<BasicSensorInfo> observers_;
  std::uint32_t local_ip_ = 0;
};

/// The record a scanner with local address `local_ip` publishes for one
/// discovery result: the handle joins `local_ip` (bits 32 to 63) and the
/// sensor's address (bits 0 to 31).
BasicSensorInfo to_basic_sensor_info(const sensor_config::sensor_scan::BasicSensorInfo& found,
                                     std::uint32_t local_ip) noexcept;

}  // namespace orvane
