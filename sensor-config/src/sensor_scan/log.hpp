// The log target of discovery and the prefix its lines share.
#pragma once

#include <string>

#include <orvane/logging/log.hpp>
#include <orvane/sensor_config/ipv4.hpp>

namespace orvane::sensor_config::sensor_scan {

inline constexpr const char* kLogTarget = "sensor_config::sensor_scan";

/// "Scan " {address} " for sensors"
inline std::string scan_prefix(const Ipv4Addr& address) { return "Scan " + address.to_string() + " for sensors"; }

}  // namespace orvane::sensor_config::sensor_scan
