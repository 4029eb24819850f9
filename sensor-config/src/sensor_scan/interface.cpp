/*
 * Turns an interface description into flag bits that can be tested against an exclusion mask, and
 * passes on the platform's interface list. Virtual machine and container adapters are recognised
 * by words in the name on Linux and in the description elsewhere.
 */
#include <orvane/sensor_config/sensor_scan/interface.hpp>

#include <algorithm>
#include <string_view>

#include "platform/network.hpp"

namespace orvane::sensor_config::sensor_scan {

namespace {

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// The needles must be lower case, because the texts are lowered before the search.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

}  // namespace

std::uint16_t get_interface_flags(const InterfaceDescription& iface, Platform platform) {
  using namespace interface_flags;
  std::uint16_t flags = 0;
  if (!iface.up) flags |= NOT_UP;
  if (iface.point_to_point) flags |= POINT_TO_POINT;
  if (iface.ipv4.empty()) flags |= NO_IPV4;
  if (iface.has_gateway) flags |= HAS_GATEWAY;
  if (iface.loopback) flags |= LOOPBACK;

  if (platform == Platform::Linux) {
    const std::string name = ascii_lower(iface.name);
    if (contains_any(name, {"qemu", "virtualbox"})) flags |= VM_ADAPTER;
    // The match may be anywhere in the name: "br-1a2b" counts as a bridge, "br0" does not.
    if (contains_any(name, {"docker", "br-"})) flags |= CONTAINER_BRIDGE;
  } else if (!iface.description.empty()) {
    const std::string description = ascii_lower(iface.description);
    if (contains_any(description, {"hyper-v", "virtualbox"})) flags |= VM_ADAPTER;
    if (contains_any(description, {"docker"})) flags |= CONTAINER_BRIDGE;
  }
  return flags;
}

std::vector<InterfaceDescription> list_interfaces() { return platform::enumerate_interfaces(); }

}  // namespace orvane::sensor_config::sensor_scan
