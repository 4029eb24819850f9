// Where the discovery requests of network sources' scanners and of sensors'
// configuration set-ups go. Tests aim them at a fake sensor on loopback;
// production never sets a target and keeps the discovery's own group, ports
// and time-out on the source's own interfaces (or, for a set-up, every
// suitable interface).
#pragma once

#include <optional>
#include <vector>

#include "orvane/sensor_config/ipv4.hpp"
#include "orvane/sensor_config/sensor_scan/scan.hpp"

namespace orvane {

struct NetworkMode;

/// A replacement target for discovery.
struct ScannerTarget {
  sensor_config::sensor_scan::ScanSettings settings;
  /// Scanned instead of the interfaces that belong to the source, when present.
  std::optional<std::vector<sensor_config::Ipv4Addr>> addresses;
};

namespace testing {
/// Aims every scanner created and every set-up started afterwards at
/// `target`; none restores the default.
void set_scanner_target(std::optional<ScannerTarget> target);
}  // namespace testing

/// The scan a source of this mode runs: every suitable local interface for a
/// port-only source, else the one configured address (the interface address
/// of a multicast source, not its group).
sensor_config::sensor_scan::SensorScan make_source_scan(const NetworkMode& mode);

/// The scan a sensor's configuration set-up runs to find the interface on
/// which its sensor answers: every suitable local interface.
sensor_config::sensor_scan::SensorScan make_setup_scan();

}  // namespace orvane
