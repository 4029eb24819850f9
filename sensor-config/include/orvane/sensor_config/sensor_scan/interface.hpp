// Local network interfaces as the discovery scan sees them, and the flags that
// exclude an interface from a scan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <orvane/sensor_config/ipv4.hpp>

namespace orvane::sensor_config::sensor_scan {

/// Whose naming rules the VM and container tests follow: Linux looks at the
/// interface name, Windows at the adapter description.
enum class Platform { Linux, Windows };

#ifdef _WIN32
inline constexpr Platform kThisPlatform = Platform::Windows;
#else
inline constexpr Platform kThisPlatform = Platform::Linux;
#endif

/// Every set bit is a reason to skip the interface.
namespace interface_flags {
inline constexpr std::uint16_t NOT_UP = 0x01;
inline constexpr std::uint16_t POINT_TO_POINT = 0x02;
inline constexpr std::uint16_t NO_IPV4 = 0x04;
inline constexpr std::uint16_t VM_ADAPTER = 0x08;
inline constexpr std::uint16_t CONTAINER_BRIDGE = 0x10;
inline constexpr std::uint16_t HAS_GATEWAY = 0x20;
inline constexpr std::uint16_t LOOPBACK = 0x40;
}  // namespace interface_flags

/// One interface of the machine; blank for an address given by the caller.
struct InterfaceDescription {
  std::string name;
  /// The adapter description (Windows); empty where there is none.
  std::string description;
  /// Operationally up: enabled and able to carry traffic. An interface that is
  /// set up but has no link (no carrier, peer down) is not up.
  bool up = false;
  bool point_to_point = false;
  bool loopback = false;
  /// Some IPv4 route through the interface goes via a gateway.
  bool has_gateway = false;
  /// In the order the system lists them.
  std::vector<Ipv4Addr> ipv4;

  friend bool operator==(const InterfaceDescription&, const InterfaceDescription&) = default;
};

/// The flag set of one interface under the given platform's naming rules.
std::uint16_t get_interface_flags(const InterfaceDescription& iface, Platform platform = kThisPlatform);

/// Every interface of the machine (of the calling thread's network namespace
/// on Linux), in the system's order. Empty when enumeration fails.
std::vector<InterfaceDescription> list_interfaces();

}  // namespace orvane::sensor_config::sensor_scan
