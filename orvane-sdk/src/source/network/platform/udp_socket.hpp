// The operating system's UDP socket calls that a network source needs: open a
// configured IPv4 socket, receive one datagram or a batch without blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

namespace orvane::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

/// Opens, configures and binds a non-blocking IPv4 UDP socket: address and
/// port reuse, the multicast membership when `group` is given, a 64 MiB
/// receive buffer request, and the socket's drop count on every datagram
/// where the system offers it. Port 0 binds a port no other socket holds
/// (Linux), not one that another socket with reuse shares.
std::optional<NativeSocket> open_udp_socket(std::optional<std::uint32_t> group, std::uint32_t address,
                                            std::uint16_t port, std::error_code& error);

void close_socket(NativeSocket socket) noexcept;

/// The port the socket is bound to.
std::uint16_t bound_port(NativeSocket socket);

/// The receive buffer size the system granted, as it reports it (Linux
/// reports twice the usable size); 0 when it cannot be read.
std::size_t receive_buffer_size(NativeSocket socket);

/// The receive buffer size every socket asks for; the system may grant less.
inline constexpr int kRequestedReceiveBuffer = 0x4000000;

/// The receive buffer granted, in the unit of the request (Linux reports twice
/// what it set, its bookkeeping included).
std::size_t granted_receive_buffer(NativeSocket socket);

struct Datagram {
  enum class Status { Received, WouldBlock, Failed, NotIpv4 };
  Status status = Status::WouldBlock;
  std::size_t length = 0;
  std::uint32_t sender = 0;
  std::error_code error;
  /// How many datagrams the system had dropped on this socket for a full
  /// receive buffer when this one was queued, counted from the socket's start
  /// and wrapping at 2^32; 0 where the system does not tell (Windows).
  std::uint32_t socket_drops = 0;
};

/// Takes one datagram if one is waiting.
Datagram receive_datagram(NativeSocket socket, std::span<std::uint8_t> buffer);

/// Most datagrams receive_datagrams takes in one call.
inline constexpr std::size_t kMaxBatch = 16;

/// Takes the datagrams waiting, in arrival order, each into its own buffer (at
/// most one per buffer and kMaxBatch); returns how many entries of `out` it
/// filled, 0 when none was waiting. A failure or a sender that is not IPv4 is
/// the last entry filled.
std::size_t receive_datagrams(NativeSocket socket, std::span<const std::span<std::uint8_t>> buffers,
                              std::span<Datagram> out);

}  // namespace orvane::platform
