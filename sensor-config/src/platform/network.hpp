// What discovery needs of the operating system, one implementation file per
// platform: interface enumeration and the discovery socket.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <orvane/sensor_config/ipv4.hpp>
#include <orvane/sensor_config/sensor_scan/interface.hpp>

namespace orvane::sensor_config::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

/// Every interface with its state, IPv4 addresses in order and gateway test.
/// Empty when the system refuses to enumerate.
std::vector<sensor_scan::InterfaceDescription> enumerate_interfaces();

/// A non-blocking UDP socket for discovery on `address`: broadcast allowed,
/// multicast sent out of `address`, bound to `address` with a free port.
std::error_code open_discovery_socket(Ipv4Addr address, NativeSocket& out);

void close_native_socket(NativeSocket socket) noexcept;

#ifndef _WIN32
/// The interfaces that some route of a routing table in the text form of
/// /proc/net/route sends through a gateway. Malformed lines are skipped.
std::set<std::string> gateway_interfaces(std::string_view route_table);
#endif

}  // namespace orvane::sensor_config::platform
