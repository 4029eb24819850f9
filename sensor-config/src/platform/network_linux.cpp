#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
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
  // The link and address lists come from the calling thread's network
  // namespace; so does thread-self, while /proc/net follows the process's main
  // thread.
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

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

/// Hands each route attribute of `bytes` to `each` as its type and payload;
/// stops at the first one that does not fit.
template <class F>
void for_each_attribute(std::span<const std::uint8_t> bytes, F&& each) {
  std::size_t at = 0;
  while (at + sizeof(rtattr) <= bytes.size()) {
    rtattr attr{};
    std::memcpy(&attr, bytes.data() + at, sizeof attr);
    if (attr.rta_len < sizeof attr || attr.rta_len > bytes.size() - at) return;
    each(attr.rta_type, bytes.subspan(at + sizeof attr, attr.rta_len - sizeof attr));
    at += align4(attr.rta_len);
  }
}

/// A route netlink socket, which lists the links and addresses of the calling
/// thread's network namespace. Unlike getifaddrs, it tells which link an
/// address belongs to whatever the address's label.
class RouteSocket {
 public:
  RouteSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~RouteSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  bool ok() const noexcept { return fd_ >= 0; }

  /// Asks for a dump of `request_type` with `request` as the request's body,
  /// and hands the body of every `reply_type` message to `each`. False when
  /// the request fails or the dump does not complete.
  template <class Body, class F>
  bool dump(std::uint16_t request_type, const Body& request, std::uint16_t reply_type, F&& each) {
    const std::uint32_t seq = ++seq_;
    struct {
      nlmsghdr header;
      Body body;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = request_type;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = seq;
    message.body = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
      return false;
    }

    // A dump never sends a datagram larger than 32 KiB.
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
      iovec io{buffer.data(), buffer.size()};
      sockaddr_nl from{};
      msghdr received{};
      received.msg_name = &from;
      received.msg_namelen = sizeof from;
      received.msg_iov = &io;
      received.msg_iovlen = 1;
      const ssize_t n = ::recvmsg(fd_, &received, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || (received.msg_flags & MSG_TRUNC) != 0) return false;
      if (from.nl_pid != 0) continue;  // only the kernel answers

      const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
      std::size_t at = 0;
      while (at + sizeof(nlmsghdr) <= datagram.size()) {
        nlmsghdr header{};
        std::memcpy(&header, datagram.data() + at, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size() - at) return false;
        const auto body = datagram.subspan(at + sizeof header, header.nlmsg_len - sizeof header);
        at += align4(header.nlmsg_len);
        if (header.nlmsg_seq != seq) continue;
        if (header.nlmsg_type == NLMSG_DONE) return true;
        if (header.nlmsg_type == NLMSG_ERROR) return false;
        if (header.nlmsg_type == reply_type) each(body);
      }
    }
  }

 private:
  int fd_;
  std::uint32_t seq_ = 0;
};

std::optional<std::vector<Link>> read_links(RouteSocket& socket) {
  std::vector<Link> out;
  ifinfomsg request{};
  request.ifi_family = AF_UNSPEC;
  const bool complete = socket.dump(RTM_GETLINK, request, RTM_NEWLINK, [&](std::span<const std::uint8_t> body) {
    if (body.size() < sizeof(ifinfomsg)) return;
    ifinfomsg info{};
    std::memcpy(&info, body.data(), sizeof info);
    Link link;
    link.index = info.ifi_index;
    link.flags = info.ifi_flags;
    for_each_attribute(body.subspan(align4(sizeof info)), [&](unsigned type, std::span<const std::uint8_t> value) {
      if (type != IFLA_IFNAME) return;
      const auto* text = reinterpret_cast<const char*>(value.data());
      link.name.assign(text, std::find(text, text + value.size(), '\0'));
    });
    out.push_back(std::move(link));
  });
  if (!complete) return std::nullopt;
  return out;
}

std::optional<std::vector<LinkAddress>> read_ipv4_addresses(RouteSocket& socket) {
  std::vector<LinkAddress> out;
  ifaddrmsg request{};
  request.ifa_family = AF_INET;
  const bool complete = socket.dump(RTM_GETADDR, request, RTM_NEWADDR, [&](std::span<const std::uint8_t> body) {
    if (body.size() < sizeof(ifaddrmsg)) return;
    ifaddrmsg info{};
    std::memcpy(&info, body.data(), sizeof info);
    if (info.ifa_family != AF_INET) return;
    // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is always ours.
    std::optional<Ipv4Addr> local, address;
    for_each_attribute(body.subspan(align4(sizeof info)), [&](unsigned type, std::span<const std::uint8_t> value) {
      if (value.size() != 4 || (type != IFA_LOCAL && type != IFA_ADDRESS)) return;
      (type == IFA_LOCAL ? local : address) = Ipv4Addr(value[0], value[1], value[2], value[3]);
    });
    if (!local) local = address;
    if (local) out.push_back(LinkAddress{static_cast<int>(info.ifa_index), *local});
  });
  if (!complete) return std::nullopt;
  return out;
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

std::vector<sensor_scan::InterfaceDescription> describe_interfaces(const std::vector<Link>& links,
                                                                   const std::vector<LinkAddress>& addresses,
                                                                   const std::set<std::string>& with_gateway) {
  std::vector<sensor_scan::InterfaceDescription> out;
  out.reserve(links.size());
  for (const auto& link : links) {
    sensor_scan::InterfaceDescription iface;
    iface.name = link.name;
    // Operationally up, as Windows reports its adapters: set up (IFF_UP) is
    // not enough, the link must also carry traffic (IFF_RUNNING).
    iface.up = (link.flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
    iface.point_to_point = (link.flags & IFF_POINTOPOINT) != 0;
    iface.loopback = (link.flags & IFF_LOOPBACK) != 0;
    iface.has_gateway = with_gateway.count(link.name) != 0;
    for (const auto& a : addresses) {
      if (a.index == link.index) iface.ipv4.push_back(a.address);
    }
    out.push_back(std::move(iface));
  }
  return out;
}

std::vector<sensor_scan::InterfaceDescription> enumerate_interfaces() {
  RouteSocket socket;
  if (!socket.ok()) return {};
  const auto links = read_links(socket);
  if (!links) return {};
  const auto addresses = read_ipv4_addresses(socket);
  if (!addresses) return {};
  return describe_interfaces(*links, *addresses, gateway_interfaces(read_route_table()));
}

namespace {

/// A port of `local` that no socket holds: bound once without address reuse,
/// then released. With reuse on both sides the kernel may hand port 0's
/// caller a port another such socket holds, which then takes its replies.
std::error_code free_port(const in_addr& local, in_port_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_error();
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr = local;
  socklen_t length = sizeof at;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    const auto error = last_error();
    ::close(fd);
    return error;
  }
  ::close(fd);
  port = at.sin_port;
  return {};
}

std::error_code open_discovery_socket_on(const in_addr& local, in_port_t port, NativeSocket& out) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return last_error();

  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_addr = local;
  bind_to.sin_port = port;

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

}  // namespace

std::error_code open_discovery_socket(Ipv4Addr address, NativeSocket& out) {
  in_addr local{};
  std::copy(address.octets.begin(), address.octets.end(), reinterpret_cast<std::uint8_t*>(&local.s_addr));
  // A socket without reuse may take the port between the probe and the bind;
  // a few probes ride that out.
  constexpr int kAttempts = 8;
  std::error_code error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    in_port_t port = 0;
    if ((error = free_port(local, port))) return error;
    error = open_discovery_socket_on(local, port, out);
    if (error != std::errc::address_in_use) return error;
  }
  return error;
}

void close_native_socket(NativeSocket socket) noexcept { ::close(socket); }

}  // namespace orvane::sensor_config::platform
