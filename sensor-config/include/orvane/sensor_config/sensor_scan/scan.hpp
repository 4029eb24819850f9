// The discovery scan: `SensorScanBuilder` chooses the local interfaces,
// `SensorScan` holds them, and `SensorScan::scan` starts one discovery task per
// interface on the current runtime, delivering what it finds into a channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include <orvane/runtime/bounded_channel.hpp>
#include <orvane/runtime/task.hpp>
#include <orvane/sensor_config/ipv4.hpp>
#include <orvane/sensor_config/sensor_scan/error.hpp>
#include <orvane/sensor_config/sensor_scan/interface.hpp>
#include <orvane/sensor_config/sensor_scan/sensor_info.hpp>

namespace orvane::sensor_config::sensor_scan {

using InfoChannel = BoundedChannel<BasicSensorInfo>;

/// Where the requests go and how long an interface is scanned. Production uses
/// the defaults; tests aim them at a fake sensor on loopback.
struct ScanSettings {
  Ipv4Addr group{224, 168, 32, 32};
  std::uint16_t cmi_port = 8811;
  std::uint16_t cmd_port = 8809;
  std::chrono::nanoseconds time_out = std::chrono::seconds(1);
  /// Pause between the `@CMI` and the `@CMD` request.
  std::chrono::nanoseconds request_spacing = std::chrono::milliseconds(10);
};

/// Datagrams read per interface and scan; the last one still counts.
inline constexpr int kMaxResponses = 16;
inline constexpr std::size_t kReceiveBufferSize = 2048;

/// Local interface address → its description (blank for given addresses).
using InterfaceMap = std::map<Ipv4Addr, InterfaceDescription>;

class SensorScan {
 public:
  SensorScan() = default;
  SensorScan(InterfaceMap interfaces, ScanSettings settings)
      : interfaces_(std::move(interfaces)), settings_(settings) {}

  const InterfaceMap& interfaces() const noexcept { return interfaces_; }
  const ScanSettings& settings() const noexcept { return settings_; }

  /// Starts one discovery task per interface on the current runtime (a
  /// std::logic_error where there is none) inside the caller's log span, and
  /// returns at once. Each task sends every sensor it finds into `sender`,
  /// waiting while the channel is full, and drops its copy of the sender when
  /// it ends (at the latest after the time-out); this call keeps none, so the
  /// channel ends once every task has ended. Errors are logged, never returned.
  void scan(InfoChannel::Sender sender) const;

 private:
  InterfaceMap interfaces_;
  ScanSettings settings_;
};

class SensorScanBuilder {
 public:
  /// Given addresses; when empty, build() enumerates the machine's interfaces.
  InterfaceMap interfaces;
  bool include_vm_adapters = false;
  bool include_container_bridges = false;
  bool include_gateway_interfaces = false;
  bool include_loopback = false;
  ScanSettings settings;

  /// Replaces the selection with exactly these addresses (repeats count once),
  /// scanned unfiltered whether or not a local interface has them.
  SensorScanBuilder& with_ip_addresses(std::span<const Ipv4Addr> addresses);
  SensorScanBuilder& with_settings(ScanSettings s) {
    settings = s;
    return *this;
  }

  /// The given addresses, or every suitable interface of the machine.
  SensorScan build() const;
  /// As build(), with `enumerated` standing in for the machine's interfaces.
  SensorScan build_from(const std::vector<InterfaceDescription>& enumerated) const;

  /// The flags that exclude an interface under the current switches.
  std::uint16_t exclusion_mask() const noexcept;
};

/// The work of one discovery task: requests on `address`, then up to 16
/// replies. It never ends successfully; without a time-out it waits for
/// replies for ever.
Task<SensorScanError> scan_interface(Ipv4Addr address, InfoChannel::Sender sender, ScanSettings settings = {});

}  // namespace orvane::sensor_config::sensor_scan
