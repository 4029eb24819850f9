/*
 * Lists the machine's network adapters and opens the UDP sockets that discovery sends from, using
 * the IP Helper API and Winsock. Listing adapters does not start Winsock; opening a socket does so
 * on first use. A socket handed out is already bound to one local address, non-blocking and set up
 * for broadcast and multicast, and it has to be closed by whoever holds it. Socket failures come
 * back as an error code, a failed adapter query as an empty list.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/network.hpp"

namespace orvane::sensor_config::platform {

namespace {

// Loopback adapters report IF_TYPE_SOFTWARE_LOOPBACK, dial-up links IF_TYPE_PPP.
constexpr ULONG kLoopbackType = 24;
constexpr ULONG kPppType = 23;

// Read this directly after the failing call: another Winsock call on the same thread may replace
// the stored error.
std::error_code last_socket_error() { return {WSAGetLastError(), std::system_category()}; }

/// Winsock must be started before the first socket call; once per process.
/// Its failure is WSAStartup's result: WSAGetLastError is not set by it.
std::error_code winsock_start_error() {
  // A function-local static is initialised once even when threads race here. The result is kept,
  // so a failed start is reported to later callers without a new attempt.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return {started, std::system_category()};
}

std::string utf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  // Passing -1 as the length makes the count include the terminating null, so "eth" gives 4. Zero
  // means the conversion failed, 1 an empty text.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  // Drops the terminator that the conversion wrote into the string.
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

// The caller must have checked for AF_INET, since a whole sockaddr_in is copied from the address.
Ipv4Addr octets_of(const sockaddr* address) {
  sockaddr_in in{};
  std::copy_n(reinterpret_cast<const char*>(address), sizeof in, reinterpret_cast<char*>(&in));
  const auto* b = reinterpret_cast<const std::uint8_t*>(&in.sin_addr.s_addr);
  return Ipv4Addr(b[0], b[1], b[2], b[3]);
}

}  // namespace

std::vector<sensor_scan::InterfaceDescription> enumerate_interfaces() {
  std::vector<sensor_scan::InterfaceDescription> out;
  const ULONG flags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                      GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  // Starting with the overflow code lets the loop run its first pass.
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The adapter list may grow between the size query and the call.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // On overflow the call stores the needed size in size, so the next pass allocates that much.
    buffer.assign(size, 0);
    result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return out;

  // The list's nodes and texts lie inside buffer, so whatever is kept must be copied out before
  // returning.
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    sensor_scan::InterfaceDescription iface;
    iface.name = utf8(a->FriendlyName);
    iface.description = utf8(a->Description);
    // Operationally up, as on Linux: an enabled adapter without a link is not.
    iface.up = a->OperStatus == IfOperStatusUp;
    iface.point_to_point = a->IfType == kPppType;
    iface.loopback = a->IfType == kLoopbackType;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* s = u->Address.lpSockaddr;
      if (s != nullptr && s->sa_family == AF_INET) iface.ipv4.push_back(octets_of(s));
    }
    // Only IPv4 gateways count, as on Linux.
    for (auto* g = a->FirstGatewayAddress; g != nullptr; g = g->Next) {
      const sockaddr* s = g->Address.lpSockaddr;
      if (s != nullptr && s->sa_family == AF_INET) iface.has_gateway = true;
    }
    // An adapter without IPv4 addresses is listed too; get_interface_flags marks it NO_IPV4.
    out.push_back(std::move(iface));
  }
  return out;
}

std::error_code open_discovery_socket(Ipv4Addr address, NativeSocket& out) {
  if (const auto error = winsock_start_error()) return error;
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return last_socket_error();

  in_addr local{};
  std::copy(address.octets.begin(), address.octets.end(), reinterpret_cast<std::uint8_t*>(&local.s_addr));
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_addr = local;
  // Port 0 lets the system pick a free port, to which the replies then come.
  bind_to.sin_port = 0;
  const BOOL on = TRUE;
  u_long non_blocking = 1;

  // The chain stops at the first failure, so the error read below belongs to that call.
  // SO_REUSEADDR has to precede bind, and IP_MULTICAST_IF sends group traffic through the
  // interface with this address instead of the system's default choice.
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) != 0 ||
      ioctlsocket(s, FIONBIO, &non_blocking) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) != 0 ||
      setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&local), sizeof local) != 0 ||
      bind(s, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0) {
    // Saved before closesocket, which could replace the error.
    const auto error = last_socket_error();
    closesocket(s);
    return error;
  }
  // Written on success only; from here the caller owns the socket.
  out = static_cast<NativeSocket>(s);
  return {};
}

void close_native_socket(NativeSocket socket) noexcept { closesocket(static_cast<SOCKET>(socket)); }

}  // namespace orvane::sensor_config::platform
