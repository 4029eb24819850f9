// Loopback UDP sockets that hold ports with address and port reuse on, as
// other programs' listeners do (Linux). A socket that asks for any port with
// reuse on may be handed one of theirs; tests of sockets that must not share
// their port open many of these and check that they never land on one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <vector>

namespace orvane::test {

class ReusePortHolders {
 public:
  explicit ReusePortHolders(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof at;
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0)
        ports_.insert(ntohs(at.sin_port));
    }
  }
  ~ReusePortHolders() {
    for (int fd : fds_) ::close(fd);
  }
  ReusePortHolders(const ReusePortHolders&) = delete;
  ReusePortHolders& operator=(const ReusePortHolders&) = delete;

  /// How many distinct ports are held.
  std::size_t size() const { return ports_.size(); }
  bool holds(std::uint16_t port) const { return ports_.count(port) != 0; }

 private:
  std::vector<int> fds_;
  std::set<std::uint16_t> ports_;
};

}  // namespace orvane::test
