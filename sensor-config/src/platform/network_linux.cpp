#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/network.hpp"

namespace orvane::sensor_config::platform {

namespace {

constexpr unsigned kRouteGateway = 0x0002;  // RTF_GATEWAY

std::error_code last_error() { return {errno, std::system_category()}; }

bool parse_hex(std::string_view text, unsigned long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string read_route_table() {
  // getifaddrs answers for the calling thread's network namespace; so does
  // thread-self, while /proc/net follows the process's main thread.
  for (const char* path : {"/proc/thread-self/net/route", "/proc/net/route"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  return {};
}

int set_int_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

std::set<std::string> gateway_interfaces(std::string_view route_table) {
  std::set<std::string> out;
  std::istringstream lines{std::string(route_table)};
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    if (header) {  // "Iface Destination Gateway Flags ..."
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags;
    if (!(fields >> iface >> destination >> gateway >> flags)) continue;
    unsigned long gateway_value = 0, flag_value = 0;
    if (!parse_hex(gateway, gateway_value) || !parse_hex(flags, flag_value)) continue;
    if ((flag_value & kRouteGateway) != 0 && gateway_value != 0) out.insert(iface);
  }
  return out;
}

std::vector<sensor_scan::InterfaceDescription> enumerate_interfaces() {
  std::vector<sensor_scan::InterfaceDescription> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  const auto with_gateway = gateway_interfaces(read_route_table());

  // One entry per address; an interface is listed where it first appears.
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& i) { return i.name == entry->ifa_name; });
    if (it == out.end()) {
      sensor_scan::InterfaceDescription iface;
      iface.name = entry->ifa_name;
      iface.up = (entry->ifa_flags & IFF_UP) != 0;
      iface.point_to_point = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
      iface.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      iface.has_gateway = with_gateway.count(iface.name) != 0;
      out.push_back(std::move(iface));
      it = std::prev(out.end());
    }
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
      sockaddr_in addr{};
      std::copy_n(reinterpret_cast<const char*>(entry->ifa_addr), sizeof addr, reinterpret_cast<char*>(&addr));
      const auto* octets = reinterpret_cast<const std::uint8_t*>(&addr.sin_addr.s_addr);
      it->ipv4.emplace_back(octets[0], octets[1], octets[2], octets[3]);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::error_code open_discovery_socket(Ipv4Addr address, NativeSocket& out) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return last_error();

  in_addr local{};
  std::copy(address.octets.begin(), address.octets.end(), reinterpret_cast<std::uint8_t*>(&local.s_addr));
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_addr = local;
  bind_to.sin_port = 0;

  if (set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0 || set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1) != 0 ||
      set_int_option(fd, SOL_SOCKET, SO_BROADCAST, 1) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0) {
    const auto error = last_error();
    ::close(fd);
    return error;
  }
  out = fd;
  return {};
}

void close_native_socket(NativeSocket socket) noexcept { ::close(socket); }

}  // namespace orvane::sensor_config::platform
