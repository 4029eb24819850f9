// NetworkHandler: the UDP socket of one network source run, its reusable
// receive buffers of 64 KiB each and the local address that goes into every
// handle. ReceivedPackets: what a source has taken off the socket and not yet
// handed on, bounded by what the system did not grant of the receive buffer
// asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "orvane/runtime/result.hpp"
#include "orvane/runtime/select.hpp"
#include "orvane/runtime/task.hpp"
#include "orvane/source/network/network_errors.hpp"
#include "orvane/source/packet.hpp"

namespace orvane {

/// Packets taken off a socket and not yet handed on, oldest first. Each counts
/// its body as allocated (pooled bodies take a power-of-two block for payload
/// and bookkeeping together: a datagram of 1,004 bytes takes 2 KiB) and
/// kQueuedOverhead against the budget; a batch is taken only while the total
/// is under it, so at most one batch goes beyond.
class ReceivedPackets {
 public:
  /// What each packet counts for beyond its payload.
  static constexpr std::size_t kQueuedOverhead = 128;

  explicit ReceivedPackets(std::size_t budget) : budget_(budget) {}

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  /// The oldest packet; the caller may move it away before pop.
  Packet& front() noexcept { return entries_.front().packet; }
  void push(Packet packet) {
    const std::size_t charge = packet.allocated_size() + kQueuedOverhead;
    held_ += charge;
    entries_.push_back(Entry{std::move(packet), charge});
  }
  void pop() noexcept {
    held_ -= entries_.front().charge;
    entries_.pop_front();
  }
  void clear() noexcept {
    entries_.clear();
    held_ = 0;
  }
  /// True while another batch may be taken.
  bool has_room() const noexcept { return held_ < budget_; }
  std::size_t held() const noexcept { return held_; }
  std::size_t budget() const noexcept { return budget_; }

 private:
  struct Entry {
    Packet packet;
    std::size_t charge;
  };
  std::deque<Entry> entries_;
  std::size_t held_ = 0;
  std::size_t budget_;
};

class NetworkHandler {
 public:
  static constexpr std::size_t kBufferSize = 65536;
  /// Most datagrams try_recv_batch takes at once.
  static constexpr std::size_t kBatch = 16;
  /// What ReceivedPackets may hold at least, also when the system granted the
  /// whole receive buffer asked for.
  static constexpr std::size_t kMinimumQueued = std::size_t{1} << 20;
  /// What ReceivedPackets may hold at most, whatever the system refused: every
  /// network source has one, and a host may open many.
  static constexpr std::size_t kMostQueued = std::size_t{16} << 20;

  /// What try_recv_batch took: how many packets, and the error that came after them.
  struct Batch {
    std::size_t received = 0;
    std::optional<NetworkHandlerError> error;
    /// Datagrams the system dropped on the socket for a full receive buffer
    /// that this batch revealed (the count comes with the datagrams queued
    /// after them; 0 where the system does not tell).
    std::uint64_t dropped = 0;
    /// Fewer than kBatch came: the socket had no more at that moment.
    bool drained() const noexcept { return received < kBatch; }
  };

  /// Sockets are registered with the runtime current on the calling thread.
  static Result<NetworkHandler, NetworkHandlerError> from_port(std::uint16_t port);
  static Result<NetworkHandler, NetworkHandlerError> from_unicast(std::uint32_t address, std::uint16_t port);
  static Result<NetworkHandler, NetworkHandlerError> from_multicast(std::uint32_t group, std::uint32_t interface_address,
                                                                    std::uint16_t port);

  NetworkHandler(NetworkHandler&&) noexcept;
  NetworkHandler& operator=(NetworkHandler&&) noexcept;
  ~NetworkHandler();

  /// One datagram as a Packet if one is waiting; nothing when none is.
  std::optional<Result<Packet, NetworkHandlerError>> try_recv();
  /// The datagrams waiting, at most kBatch, appended to `out` as Packets in
  /// arrival order, each stamped with the time the batch was taken. A receive
  /// error or a sender that is not IPv4 comes after the packets before it;
  /// nothing received and no error: none was waiting.
  Batch try_recv_batch(ReceivedPackets& out);
  /// Waits for the next datagram.
  Task<Result<Packet, NetworkHandlerError>> recv();
  /// Readiness of the socket, for waiting on it together with a mailbox.
  Readiness& readable();
  /// Whether a wait on readable() was ended by the socket since the last
  /// call; clears it. A socket found empty needs no new look until then.
  bool take_readable_event() noexcept;
  /// Stops the runtime's reactor from waking the thread for each datagram
  /// while the socket is read in steps (readable() must not be waited on
  /// until resume_readiness); datagrams go on queueing in the socket.
  void pause_readiness();
  /// Lets readable() be waited on again after pause_readiness.
  std::optional<NetworkHandlerError> resume_readiness();

  /// The configured local address (0 for port only); the upper half of every handle.
  std::uint32_t local_ip() const noexcept;
  /// The port the socket is bound to (useful when 0 was asked for).
  std::uint16_t local_port() const;
  /// The receive buffer the system granted the socket, in bytes as it reports them.
  std::size_t receive_buffer_size() const;
  /// The receive buffer size asked for.
  static std::size_t requested_receive_buffer_size() noexcept;
  /// What a source may hold of packets taken off this socket: what the system
  /// did not grant of the receive buffer asked for, within kMinimumQueued and kMostQueued.
  std::size_t queue_budget() const;

 private:
  struct Impl;
  explicit NetworkHandler(std::unique_ptr<Impl> impl);
  static Result<NetworkHandler, NetworkHandlerError> open(std::optional<std::uint32_t> group, std::uint32_t address,
                                                          std::uint16_t port, std::uint32_t local_ip);
  std::unique_ptr<Impl> impl_;
};

/// The handle of a packet received from `sender` by a source whose local address is `local_ip`.
constexpr std::uint64_t network_source_id(std::uint32_t local_ip, std::uint32_t sender) {
  return (static_cast<std::uint64_t>(local_ip) << 32) | sender;
}

}  // namespace orvane
