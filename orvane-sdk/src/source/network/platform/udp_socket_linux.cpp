#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/udp_socket.hpp"

namespace orvane::platform {

namespace {
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

/// The index of the interface that holds `address`, or 0 (errno set) when no
/// interface holds it.
unsigned interface_of(std::uint32_t address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  for (const ifaddrs* a = list; a != nullptr && index == 0; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if (ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr) != address) continue;
    // An address label ("eth0:1") names its interface before the colon.
    std::string name = a->ifa_name;
    name = name.substr(0, name.find(':'));
    index = ::if_nametoindex(name.c_str());
  }
  ::freeifaddrs(list);
  if (index == 0 && errno == 0) errno = ENODEV;
  return index;
}

/// A socket bound to a group gets the group's datagrams from every interface
/// where any socket of the host joined it. Those did not come in through the
/// source's interface and must not be published under its address, so the
/// socket keeps only what arrives on that interface. (Leaving the other
/// memberships out with IP_MULTICAST_ALL instead loses datagrams: the kernel
/// may hand a datagram meant for one socket of a port-sharing group to
/// another, which then refuses it.)
bool accept_interface_only(int fd, std::uint32_t address) {
  errno = 0;
  const unsigned index = interface_of(address);
  if (index == 0) return false;
  std::array<sock_filter, 4> code{{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_IFINDEX)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, index, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),  // the whole datagram
      BPF_STMT(BPF_RET | BPF_K, 0),            // nothing
  }};
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

/// A port of `address` that no socket holds, from a socket bound there once
/// without reuse and closed again; 0 (errno set) when none is free.
std::uint16_t free_port(std::uint32_t address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(address);
  socklen_t length = sizeof at;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0)
    port = ntohs(at.sin_port);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return port;
}

std::optional<NativeSocket> open_on(std::optional<std::uint32_t> group, std::uint32_t address, std::uint16_t port,
                                    std::error_code& error) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = last_error();
    return std::nullopt;
  }
  auto fail = [&]() -> std::optional<NativeSocket> {
    error = last_error();
    ::close(fd);
    return std::nullopt;
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail();
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return fail();
  if (group) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(*group);
    request.imr_interface.s_addr = htonl(address);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) return fail();
    if (!accept_interface_only(fd, address)) return fail();
  }
  // A steady sensor stream outlasts a stall of this process only with a deep
  // buffer: a process allowed to exceed the system's limit gets the whole
  // request, any other what the limit grants.
  int rcvbuf = kRequestedReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0)
    return fail();
  // Datagrams the kernel drops for a full buffer are otherwise lost without a
  // trace; with this each datagram carries the socket's drop count. Not
  // having it costs only that count.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  // Linux delivers group traffic only to sockets bound to the group (or to any
  // address); bound to the group, the socket gets the group's traffic alone.
  local.sin_addr.s_addr = htonl(group ? *group : address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail();
  return fd;
}
}  // namespace

std::optional<NativeSocket> open_udp_socket(std::optional<std::uint32_t> group, std::uint32_t address,
                                            std::uint16_t port, std::error_code& error) {
  if (port != 0 || group) return open_on(group, address, port, error);
  // Asked for any port, a socket with reuse may be handed one that another
  // socket with reuse holds, which would then take part of the stream. The
  // port comes from a socket without reuse instead; one that another program
  // binds without reuse in between makes the bind fail, and a few tries ride
  // that out.
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::uint16_t free = free_port(address);
    if (free == 0) {
      error = last_error();
      return std::nullopt;
    }
    auto fd = open_on(group, address, free, error);
    if (fd || error != std::errc::address_in_use) return fd;
  }
  return std::nullopt;
}

void close_socket(NativeSocket socket) noexcept { ::close(socket); }

std::uint16_t bound_port(NativeSocket socket) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  return ntohs(local.sin_port);
}

std::size_t receive_buffer_size(NativeSocket socket) {
  int size = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0 || size < 0) return 0;
  return static_cast<std::size_t>(size);
}

std::size_t granted_receive_buffer(NativeSocket socket) { return receive_buffer_size(socket) / 2; }

Datagram receive_datagram(NativeSocket socket, std::span<std::uint8_t> buffer) {
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  ssize_t n;
  do {
    n = ::recvfrom(socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  } while (n < 0 && errno == EINTR);
  Datagram d;
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return d;
    d.status = Datagram::Status::Failed;
    d.error = last_error();
    return d;
  }
  if (from.ss_family != AF_INET) {
    d.status = Datagram::Status::NotIpv4;
    return d;
  }
  d.status = Datagram::Status::Received;
  d.length = static_cast<std::size_t>(n);
  d.sender = ntohl(reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr);
  return d;
}

std::size_t receive_datagrams(NativeSocket socket, std::span<const std::span<std::uint8_t>> buffers,
                              std::span<Datagram> out) {
  const std::size_t count = std::min({buffers.size(), out.size(), kMaxBatch});
  if (count == 0) return 0;
  std::array<mmsghdr, kMaxBatch> messages{};
  std::array<iovec, kMaxBatch> vectors{};
  std::array<sockaddr_storage, kMaxBatch> senders{};
  // Room for the drop count's control message per datagram.
  union Control {
    cmsghdr header;
    char space[CMSG_SPACE(sizeof(std::uint32_t))];
  };
  std::array<Control, kMaxBatch> controls;
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i] = iovec{buffers[i].data(), buffers[i].size()};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    messages[i].msg_hdr.msg_control = controls[i].space;
    messages[i].msg_hdr.msg_controllen = sizeof controls[i].space;
  }
  int n;
  do {
    n = ::recvmmsg(socket, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    out[0] = Datagram{Datagram::Status::Failed, 0, 0, last_error()};
    return 1;
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    Datagram& d = out[i];
    d = Datagram{};
    if (messages[i].msg_hdr.msg_namelen < sizeof(sockaddr_in) || senders[i].ss_family != AF_INET) {
      d.status = Datagram::Status::NotIpv4;
      return i + 1;
    }
    d.status = Datagram::Status::Received;
    d.length = messages[i].msg_len;
    d.sender = ntohl(reinterpret_cast<const sockaddr_in&>(senders[i]).sin_addr.s_addr);
    // Present only once the socket has dropped something.
    for (cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&messages[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t)))
        std::memcpy(&d.socket_drops, CMSG_DATA(c), sizeof d.socket_drops);
    }
  }
  return static_cast<std::size_t>(n);
}

}  // namespace orvane::platform
