#include "orvane/source/network/network_handler.hpp"

#include <algorithm>
#include <array>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "orvane/runtime/runtime.hpp"
#include "platform/udp_socket.hpp"

namespace orvane {

namespace {

std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// Readable as reported by the runtime's reactor. One wait on the socket stays
/// outstanding from the arm that starts it until it fires, across the waits
/// that end for another reason (room, mail): starting a wait costs the reactor
/// a system call, and cancelling one posts its completion, both per wait of a
/// loop that is woken mostly by its subscribers, not by the socket.
class SocketReadiness final : public Readiness {
 public:
  explicit SocketReadiness(asio::ip::udp::socket& socket) : socket_(socket) {}
  bool arm(const Waker& waker) override {
    {
      std::lock_guard lock(state_->mu);
      state_->waker = waker;
      if (state_->pending) return false;
      state_->pending = true;
    }
    // The state is shared: the wait may complete after the socket is gone.
    socket_.async_wait(asio::socket_base::wait_read, [state = state_](const std::error_code& error) {
      Waker waker;
      {
        std::lock_guard lock(state->mu);
        state->pending = false;
        if (!error) state->fired.store(true, std::memory_order_relaxed);
        waker = std::move(state->waker);
      }
      if (waker) waker.wake();
    });
    return false;
  }
  bool take_fired() noexcept { return state_->fired.exchange(false, std::memory_order_relaxed); }
  /// Leaves the wait on the socket outstanding; only the task is no longer
  /// woken by it (its waker would also keep the task alive).
  void disarm() noexcept override {
    std::lock_guard lock(state_->mu);
    state_->waker = Waker();
  }

 private:
  struct State {
    std::mutex mu;
    Waker waker;           // of the task waiting now, if any
    bool pending = false;  // a wait on the socket is outstanding
    std::atomic<bool> fired{false};
  };
  asio::ip::udp::socket& socket_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

static_assert(NetworkHandler::kBatch == platform::kMaxBatch);

struct NetworkHandler::Impl {
  // Each buffer holds the largest datagram. Left uninitialised (every byte
  // read is written by the receive first), a buffer occupies memory only as
  // far as datagrams have reached into it.
  Impl(asio::io_context& ioc, platform::NativeSocket socket_fd, std::uint32_t ip)
      : fd(socket_fd), socket(ioc), readiness(socket), local_ip(ip), storage(new std::uint8_t[kBatch * kBufferSize]) {
    for (std::size_t i = 0; i < kBatch; ++i) buffers[i] = std::span(storage.get() + i * kBufferSize, kBufferSize);
  }
  // Assigned to `socket` it is closed with it; released from it (paused), here.
  ~Impl() {
    if (!socket.is_open()) platform::close_socket(fd);
  }
  platform::NativeSocket fd;
  // Registered with the reactor for readiness only; receives go through `fd`.
  asio::ip::udp::socket socket;
  SocketReadiness readiness;
  std::uint32_t local_ip;
  std::unique_ptr<std::uint8_t[]> storage;
  std::array<std::span<std::uint8_t>, kBatch> buffers;
  std::array<platform::Datagram, kBatch> datagrams;
  // The socket's drop count as last seen.
  std::uint32_t socket_drops = 0;
};

NetworkHandler::NetworkHandler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NetworkHandler::NetworkHandler(NetworkHandler&&) noexcept = default;
NetworkHandler& NetworkHandler::operator=(NetworkHandler&&) noexcept = default;
NetworkHandler::~NetworkHandler() = default;

Result<NetworkHandler, NetworkHandlerError> NetworkHandler::open(std::optional<std::uint32_t> group,
                                                                 std::uint32_t address, std::uint16_t port,
                                                                 std::uint32_t local_ip) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) throw std::logic_error("a network handler needs a current runtime");
  std::error_code error;
  auto fd = platform::open_udp_socket(group, address, port, error);
  if (!fd) return err(NetworkHandlerError::create_socket_failed(IoError(error)));
  auto impl = std::make_unique<Impl>(rt->io_context(), *fd, local_ip);
  impl->socket.assign(asio::ip::udp::v4(), *fd, error);
  if (error) return err(NetworkHandlerError::create_socket_failed(IoError(error)));
  return NetworkHandler(std::move(impl));
}

Result<NetworkHandler, NetworkHandlerError> NetworkHandler::from_port(std::uint16_t port) {
  return open(std::nullopt, 0, port, 0);
}

Result<NetworkHandler, NetworkHandlerError> NetworkHandler::from_unicast(std::uint32_t address, std::uint16_t port) {
  return open(std::nullopt, address, port, address);
}

Result<NetworkHandler, NetworkHandlerError> NetworkHandler::from_multicast(std::uint32_t group,
                                                                           std::uint32_t interface_address,
                                                                           std::uint16_t port) {
  return open(group, interface_address, port, interface_address);
}

std::optional<Result<Packet, NetworkHandlerError>> NetworkHandler::try_recv() {
  auto d = platform::receive_datagram(impl_->fd, impl_->buffers[0]);
  switch (d.status) {
    case platform::Datagram::Status::WouldBlock:
      return std::nullopt;
    case platform::Datagram::Status::Failed:
      return Result<Packet, NetworkHandlerError>(err(NetworkHandlerError::receive_packet_failed(IoError(d.error))));
    case platform::Datagram::Status::NotIpv4:
      return Result<Packet, NetworkHandlerError>(err(NetworkHandlerError::ipv6_not_supported()));
    case platform::Datagram::Status::Received:
    default:
      break;
  }
  // One allocation: the payload is copied straight into the shared body.
  return Result<Packet, NetworkHandlerError>(Packet::make(impl_->buffers[0].first(d.length), {},
                                                          network_source_id(impl_->local_ip, d.sender), now_micros()));
}

NetworkHandler::Batch NetworkHandler::try_recv_batch(ReceivedPackets& out) {
  const std::size_t n = platform::receive_datagrams(impl_->fd, impl_->buffers, impl_->datagrams);
  Batch batch;
  if (n == 0) return batch;
  const auto taken_at = now_micros();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& d = impl_->datagrams[i];
    switch (d.status) {
      case platform::Datagram::Status::Received:
        // Absent (0) until the socket drops; it wraps at 2^32, and the
        // difference stays right across that.
        if (d.socket_drops != 0) {
          batch.dropped += static_cast<std::uint32_t>(d.socket_drops - impl_->socket_drops);
          impl_->socket_drops = d.socket_drops;
        }
        out.push(Packet::make(impl_->buffers[i].first(d.length), {}, network_source_id(impl_->local_ip, d.sender),
                              taken_at));
        ++batch.received;
        break;
      case platform::Datagram::Status::NotIpv4:
        batch.error = NetworkHandlerError::ipv6_not_supported();
        return batch;
      case platform::Datagram::Status::Failed:
      case platform::Datagram::Status::WouldBlock:
      default:
        batch.error = NetworkHandlerError::receive_packet_failed(IoError(d.error));
        return batch;
    }
  }
  return batch;
}

Task<Result<Packet, NetworkHandlerError>> NetworkHandler::recv() {
  for (;;) {
    if (auto r = try_recv()) co_return std::move(*r);
    co_await wait_any(impl_->readiness);
  }
}

Readiness& NetworkHandler::readable() { return impl_->readiness; }

bool NetworkHandler::take_readable_event() noexcept { return impl_->readiness.take_fired(); }

// Linux's reactor (epoll, edge-triggered) wakes its thread for every datagram
// that reaches a registered socket, waited on or not; the socket leaves it
// while it is read in steps. Elsewhere the reactor looks at a socket only
// while a wait on it is outstanding, and it stays registered.
void NetworkHandler::pause_readiness() {
#ifdef __linux__
  if (!impl_->socket.is_open()) return;
  std::error_code error;
  // Cancels a wait still outstanding: its completion wakes the waiting task, if any.
  (void)impl_->socket.release(error);
#endif
}

std::optional<NetworkHandlerError> NetworkHandler::resume_readiness() {
  if (impl_->socket.is_open()) return std::nullopt;
  std::error_code error;
  impl_->socket.assign(asio::ip::udp::v4(), impl_->fd, error);
  if (error) return NetworkHandlerError::receive_packet_failed(IoError(error));
  return std::nullopt;
}

std::uint32_t NetworkHandler::local_ip() const noexcept { return impl_->local_ip; }

std::uint16_t NetworkHandler::local_port() const { return platform::bound_port(impl_->fd); }

std::size_t NetworkHandler::receive_buffer_size() const {
  return platform::receive_buffer_size(impl_->fd);
}

std::size_t NetworkHandler::requested_receive_buffer_size() noexcept {
  return static_cast<std::size_t>(platform::kRequestedReceiveBuffer);
}

std::size_t NetworkHandler::queue_budget() const {
  const auto requested = requested_receive_buffer_size();
  const auto granted = std::min(platform::granted_receive_buffer(impl_->fd), requested);
  return std::clamp(requested - granted, kMinimumQueued, kMostQueued);
}

}  // namespace orvane
