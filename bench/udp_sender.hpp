// Senders of the UDP benchmarks, on loopback: bursts that wait for the
// receiver to take them all, and a paced sender that keeps a steady rate in
// ticks of a millisecond, as a sensor does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "thread_stats.hpp"

namespace orvane::bench {

inline constexpr std::uint32_t kLoopback = 0x7F000001;

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(kLoopback);
  return a;
}

inline std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

/// A loopback port free a moment ago, for a receiver that binds it itself.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto a = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  const auto port = bound_port(fd);
  ::close(fd);
  return port;
}

/// Sends one datagram at a time to 127.0.0.1:`port`, or bursts that wait for
/// the receiver's count to catch up.
class Burster {
 public:
  Burster(std::uint16_t port, std::vector<std::uint8_t> datagram)
      : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), to_(loopback(port)), data_(std::move(datagram)) {}
  Burster(std::uint16_t port, std::size_t size) : Burster(port, std::vector<std::uint8_t>(size, 0x5A)) {}
  Burster(const Burster&) = delete;
  Burster& operator=(const Burster&) = delete;
  ~Burster() { ::close(fd_); }

  /// The datagram sent next, for a sender that rewrites part of it each time.
  std::vector<std::uint8_t>& datagram() noexcept { return data_; }
  void send_one() const {
    (void)::sendto(fd_, data_.data(), data_.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  /// `n` datagrams; false when the receiver did not get all of them within a second.
  bool burst(int n, const std::atomic<std::uint64_t>& received) {
    for (int i = 0; i < n; ++i) send_one();
    sent_ += static_cast<std::uint64_t>(n);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (received.load(std::memory_order_acquire) < sent_) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }
  /// Counts on from what the receiver got, after a burst it did not get whole.
  void skip_to(std::uint64_t received) { sent_ = received; }

 private:
  int fd_;
  sockaddr_in to_;
  std::vector<std::uint8_t> data_;
  std::uint64_t sent_ = 0;
};

struct Paced {
  std::uint64_t sent = 0;
  /// The sending thread's own user + system time.
  std::uint64_t sender_cpu_us = 0;
};

/// Sends `rate` copies of `datagram` a second to 127.0.0.1:`port` for `span`
/// from a thread of its own, in ticks of a millisecond: a late tick catches
/// up with a larger burst, as a sensor's network card does after a stall on
/// this side. `stamp`, if given, rewrites the datagram before each send with
/// the number of those sent before. Then waits until `received` stops
/// growing or has them all.
inline Paced paced_send(std::uint16_t port, std::int64_t rate, std::chrono::seconds span,
                        std::vector<std::uint8_t> datagram, const std::atomic<std::uint64_t>& received,
                        const std::function<void(std::vector<std::uint8_t>&, std::uint64_t)>& stamp = {}) {
  using namespace std::chrono_literals;
  Paced out;
  std::thread sender([&] {
    const std::uint64_t cpu_before = rusage_us(RUSAGE_THREAD);
    Burster to(port, std::move(datagram));
    const auto start = std::chrono::steady_clock::now();
    const auto total = static_cast<std::uint64_t>(rate * span.count());
    std::uint64_t sent = 0;
    const auto send_one = [&] {
      if (stamp) stamp(to.datagram(), sent);
      to.send_one();
      ++sent;
    };
    for (auto tick = start; tick < start + span; tick += 1ms) {
      std::this_thread::sleep_until(tick);
      const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::max(tick, std::chrono::steady_clock::now()) - start)
                               .count();
      const auto due = std::min(total, static_cast<std::uint64_t>(elapsed * rate / 1000000));
      while (sent < due) send_one();
    }
    while (sent < total) send_one();
    out.sent = sent;
    out.sender_cpu_us = rusage_us(RUSAGE_THREAD) - cpu_before;
  });
  sender.join();
  for (auto last = received.load();;) {
    std::this_thread::sleep_for(200ms);
    const auto now = received.load();
    if (now == last || now >= out.sent) break;
    last = now;
  }
  return out;
}

}  // namespace orvane::bench
