// The UDP socket calls of a network source on Windows (Winsock 2). A
// multicast socket is bound to its interface address, as the platform
// delivers group traffic to it there.
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "platform/udp_socket.hpp"

namespace orvane::platform {

namespace {

// Call this straight after the failing call: the code is kept per thread, and a later Winsock call
// may replace it.
std::error_code last_error() { return std::error_code(::WSAGetLastError(), std::system_category()); }

/// Winsock must be started once per process before the first socket.
bool winsock_started(std::error_code& error) {
  // The static runs WSAStartup on the first call alone, even when threads race, and keeps its
  // result: after a failure, later calls report the same error. WSAStartup returns its code
  // directly, so last_error() is not used.
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) error = std::error_code(started, std::system_category());
  return started == 0;
}

}  // namespace

// Addresses and port come in host byte order and are converted here. The caller owns the returned
// socket and ends it with close_socket; on failure it gets nullopt, with the reason in `error`.
std::optional<NativeSocket> open_udp_socket(std::optional<std::uint32_t> group, std::uint32_t address,
                                            std::uint16_t port, std::error_code& error) {
  if (!winsock_started(error)) return std::nullopt;
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    error = last_error();
    return std::nullopt;
  }
  auto fail = [&]() -> std::optional<NativeSocket> {
    // Read before closesocket, which could replace the code.
    error = last_error();
    ::closesocket(s);
    return std::nullopt;
  };
  BOOL one = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one) != 0) return fail();
  if (group) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(*group);
    // Joins on the interface that has this address; zero leaves the choice to the system.
    request.imr_interface.s_addr = htonl(address);
    if (::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&request), sizeof request) != 0)
      return fail();
  }
  int rcvbuf = kRequestedReceiveBuffer;
  if (::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf) != 0)
    return fail();
  u_long non_blocking = 1;
  // From here on recvfrom reports WSAEWOULDBLOCK on an empty queue instead of waiting, so a batch
  // can end when the queue does.
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return fail();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(address);
  // With port 0 the system picks a free port, which bound_port then reports.
  if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail();
  return static_cast<NativeSocket>(s);
}

void close_socket(NativeSocket socket) noexcept { ::closesocket(static_cast<SOCKET>(socket)); }

std::uint16_t bound_port(NativeSocket socket) {
  sockaddr_in local{};
  int len = sizeof local;
  if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  return ntohs(local.sin_port);
}

std::size_t receive_buffer_size(NativeSocket socket) {
  int size = 0;
  int len = sizeof size;
  if (::getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &len) != 0 ||
      size < 0)
    return 0;
  return static_cast<std::size_t>(size);
}

std::size_t granted_receive_buffer(NativeSocket socket) { return receive_buffer_size(socket); }

Datagram receive_datagram(NativeSocket socket, std::span<std::uint8_t> buffer) {
  sockaddr_storage from{};
  int from_len = sizeof from;
  // A datagram longer than the buffer makes recvfrom fail with WSAEMSGSIZE, so it is reported as
  // Failed, not as a shortened datagram.
  const int n = ::recvfrom(static_cast<SOCKET>(socket), reinterpret_cast<char*>(buffer.data()),
                           static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  Datagram d;
  if (n == SOCKET_ERROR) {
    const int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return d;
    d.status = Datagram::Status::Failed;
    d.error = std::error_code(code, std::system_category());
    return d;
  }
  if (from.ss_family != AF_INET) {
    d.status = Datagram::Status::NotIpv4;
    return d;
  }
  d.status = Datagram::Status::Received;
  // Zero is a valid length: an empty datagram counts as received.
  d.length = static_cast<std::size_t>(n);
  d.sender = ntohl(reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr);
  return d;
}

// Winsock has no call that takes several datagrams at once.
std::size_t receive_datagrams(NativeSocket socket, std::span<const std::span<std::uint8_t>> buffers,
                              std::span<Datagram> out) {
  const std::size_t count = std::min({buffers.size(), out.size(), kMaxBatch});
  std::size_t n = 0;
  while (n < count) {
    out[n] = receive_datagram(socket, buffers[n]);
    // An empty queue ends the batch uncounted, while a failure or a non-IPv4 sender is counted and
    // then ends it. Two datagrams and an empty queue give 2; one datagram and a failure also give
    // 2, with the failure in out[1].
    if (out[n].status == Datagram::Status::WouldBlock) break;
    if (out[n++].status != Datagram::Status::Received) break;
  }
  return n;
}

}  // namespace orvane::platform
