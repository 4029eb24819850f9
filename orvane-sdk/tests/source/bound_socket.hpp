// Finds the UDP socket a source opened, so a test can shrink its buffer or
// read its counters from outside (Linux).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace orvane::test {

/// This process's UDP socket bound to `port`, or -1.
inline int socket_bound_to(std::uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    int type = 0;
    socklen_t type_len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port)
      return fd;
  }
  return -1;
}

}  // namespace orvane::test
