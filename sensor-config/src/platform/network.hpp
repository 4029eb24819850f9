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

/// One network link as the kernel lists it.
struct Link {
  int index = 0;
  std::string name;
  /// IFF_* flags, IFF_RUNNING included.
  unsigned flags = 0;
};

/// One IPv4 address and the link that carries it. Its label (an alias such as
/// "eth0:1", or any other text) does not name an interface.
struct LinkAddress {
  int index = 0;
  Ipv4Addr address;
};

/// The interfaces made of the kernel's lists: one per link, in link order,
/// each with the addresses of its index in address order; addresses of an
/// unknown link are dropped.
std::vector<sensor_scan::InterfaceDescription> describe_interfaces(const std::vector<Link>& links,
                                                                   const std::vector<LinkAddress>& addresses,
                                                                   const std::set<std::string>& with_gateway);
#endif

}  // namespace orvane::sensor_config::platform
