// A fake sensor for discovery tests: a thread that answers each `@CMI` and
// `@CMD` request with scripted datagrams, sent from chosen local addresses to
// the requesting socket. It listens on loopback by default; inside a private
// network namespace it can listen on the discovery ports and join the group.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <orvane/sensor_config/sensor_scan/scan.hpp>

#include "bytes.hpp"

namespace orvane::sensor_config::test {

struct Reply {
  Ipv4Addr from;
  Bytes bytes;
};

class FakeSensor {
 public:
  struct Options {
    Ipv4Addr listen{127, 0, 0, 1};
    std::uint16_t cmi_port = 0;  // 0: any free port
    std::uint16_t cmd_port = 0;
    /// Joins this multicast group on the listening address.
    std::optional<Ipv4Addr> group;
  };

  FakeSensor(std::vector<Reply> on_cmi, std::vector<Reply> on_cmd) : FakeSensor(Options{}, on_cmi, on_cmd) {}

  FakeSensor(Options options, std::vector<Reply> on_cmi, std::vector<Reply> on_cmd)
      : options_(options), on_cmi_(std::move(on_cmi)), on_cmd_(std::move(on_cmd)) {
    cmi_ = listen(options.cmi_port);
    cmd_ = listen(options.cmd_port);
    if (::pipe(stop_) != 0 || ::pipe(release_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { run(); });
  }

  ~FakeSensor() {
    char byte = 0;
    (void)!::write(stop_[1], &byte, 1);
    thread_.join();
    for (int fd : {cmi_, cmd_, stop_[0], stop_[1], release_[0], release_[1]}) ::close(fd);
    for (auto& entry : senders_) ::close(entry.second);
  }

  std::uint16_t cmi_port() const { return port_of(cmi_); }
  std::uint16_t cmd_port() const { return port_of(cmd_); }

  /// Settings that aim a scan at this fake instead of the multicast group.
  sensor_scan::ScanSettings settings(std::chrono::milliseconds time_out) const {
    sensor_scan::ScanSettings s;
    s.group = options_.listen;
    s.cmi_port = cmi_port();
    s.cmd_port = cmd_port();
    s.time_out = time_out;
    return s;
  }

  /// From now on records requests but holds every answer until release().
  void hold() { held_.store(true); }

  /// Sends the answers held so far, and answers at once from now on.
  void release() {
    char byte = 0;
    (void)!::write(release_[1], &byte, 1);
  }

  /// The requests received so far, on either port, in order.
  std::vector<Bytes> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  static sockaddr_in endpoint(const Ipv4Addr& a, std::uint16_t port) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    std::copy(a.octets.begin(), a.octets.end(), reinterpret_cast<std::uint8_t*>(&s.sin_addr.s_addr));
    return s;
  }

  int listen(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Only a fixed port is shared. Asked for any port with reuse on, the
    // kernel may hand out one that another socket with reuse holds (a source
    // of a test running beside this one), which then takes the requests.
    const int on = 1;
    if (port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // With a group, listen on every address: the requests arrive addressed to the group.
    const sockaddr_in at = endpoint(options_.group ? Ipv4Addr{} : options_.listen, port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
      throw std::runtime_error("fake sensor: cannot listen");
    if (options_.group) {
      ip_mreq join{};
      join.imr_multiaddr = endpoint(*options_.group, 0).sin_addr;
      join.imr_interface = endpoint(options_.listen, 0).sin_addr;
      if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
        throw std::runtime_error("fake sensor: cannot join the group");
    }
    return fd;
  }

  static std::uint16_t port_of(int fd) {
    sockaddr_in s{};
    socklen_t n = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &n);
    return ntohs(s.sin_port);
  }

  int sender_for(const Ipv4Addr& from) {
    auto it = senders_.find(from);
    if (it != senders_.end()) return it->second;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in at = endpoint(from, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
      throw std::runtime_error("fake sensor: cannot bind " + from.to_string());
    senders_.emplace(from, fd);
    return fd;
  }

  void answer(int fd, const std::vector<Reply>& replies) {
    Bytes request(4096);
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    const auto got = ::recvfrom(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&peer), &n);
    if (got < 0) return;
    request.resize(static_cast<std::size_t>(got));
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    if (held_.load()) {
      pending_.push_back({peer, &replies});
    } else {
      send(peer, replies);
    }
  }

  void send(const sockaddr_in& peer, const std::vector<Reply>& replies) {
    for (const auto& r : replies) {
      ::sendto(sender_for(r.from), r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
               sizeof peer);
    }
  }

  void run() {
    for (;;) {
      pollfd fds[] = {{stop_[0], POLLIN, 0}, {cmi_, POLLIN, 0}, {cmd_, POLLIN, 0}, {release_[0], POLLIN, 0}};
      if (::poll(fds, 4, -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[3].revents != 0) {
        char byte;
        (void)!::read(release_[0], &byte, 1);
        held_.store(false);
        for (const auto& [peer, replies] : pending_) send(peer, *replies);
        pending_.clear();
      }
      if (fds[1].revents != 0) answer(cmi_, on_cmi_);
      if (fds[2].revents != 0) answer(cmd_, on_cmd_);
    }
  }

  Options options_;
  std::vector<Reply> on_cmi_, on_cmd_;
  int cmi_ = -1, cmd_ = -1;
  int stop_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  // Touched by the fake's thread only.
  std::map<Ipv4Addr, int> senders_;
  std::vector<std::pair<sockaddr_in, const std::vector<Reply>*>> pending_;
  std::atomic<bool> held_{false};
  mutable std::mutex mu_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

}  // namespace orvane::sensor_config::test
