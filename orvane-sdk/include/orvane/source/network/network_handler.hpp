// NetworkHandler: the UDP socket of one network source run, its reusable
// 64 KiB receive buffer and the local address that goes into every handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "orvane/runtime/result.hpp"
#include "orvane/runtime/select.hpp"
#include "orvane/runtime/task.hpp"
#include "orvane/source/network/network_errors.hpp"
#include "orvane/source/packet.hpp"

namespace orvane {

class NetworkHandler {
 public:
  static constexpr std::size_t kBufferSize = 65536;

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
  /// Waits for the next datagram.
  Task<Result<Packet, NetworkHandlerError>> recv();
  /// Readiness of the socket, for waiting on it together with a mailbox.
  Readiness& readable();

  /// The configured local address (0 for port only); the upper half of every handle.
  std::uint32_t local_ip() const noexcept;
  /// The port the socket is bound to (useful when 0 was asked for).
  std::uint16_t local_port() const;
  /// The receive buffer the system granted the socket, in bytes as it reports them.
  std::size_t receive_buffer_size() const;
  /// The receive buffer size asked for.
  static std::size_t requested_receive_buffer_size() noexcept;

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
