// What the system reports of a UDP socket of this network namespace: its line
// of /proc/net/udp (Linux). Tests and benchmarks read from it how much a
// socket holds and how many datagrams the system dropped on it for a full
// receive buffer, which the socket's owner may not see.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace orvane::test {

struct UdpSocketLine {
  /// Bytes waiting in the receive queue, the system's bookkeeping included.
  std::uint64_t queued = 0;
  /// Datagrams dropped since the socket was opened.
  std::uint64_t drops = 0;
};

/// The line of the socket bound to `port` (any local address), if there is one.
inline std::optional<UdpSocketLine> udp_socket_line(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, field, last;
    fields >> slot >> local >> remote >> state >> queues;
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    while (fields >> field) last = field;
    return UdpSocketLine{std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16), std::stoull(last)};
  }
  return std::nullopt;
}

/// The drops of the socket bound to `port`; 0 when there is none.
inline std::uint64_t udp_socket_drops(std::uint16_t port) {
  const auto line = udp_socket_line(port);
  return line ? line->drops : 0;
}

}  // namespace orvane::test
