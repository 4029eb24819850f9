#include "orvane/source/network/network_handler.hpp"

#include <asio/ip/udp.hpp>
#include <chrono>
#include <vector>

#include "orvane/runtime/runtime.hpp"
#include "platform/udp_socket.hpp"

namespace orvane {

namespace {

std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// Readable as reported by the runtime's reactor.
class SocketReadiness final : public Readiness {
 public:
  explicit SocketReadiness(asio::ip::udp::socket& socket) : socket_(socket) {}
  bool arm(const Waker& waker) override {
    armed_ = true;
    socket_.async_wait(asio::socket_base::wait_read, [waker](const std::error_code&) { waker.wake(); });
    return false;
  }
  void disarm() noexcept override {
    if (!armed_) return;
    armed_ = false;
    std::error_code ignored;
    socket_.cancel(ignored);
  }

 private:
  asio::ip::udp::socket& socket_;
  bool armed_ = false;
};

}  // namespace

struct NetworkHandler::Impl {
  Impl(asio::io_context& ioc, std::uint32_t ip) : socket(ioc), readiness(socket), local_ip(ip), buffer(kBufferSize) {}
  asio::ip::udp::socket socket;
  SocketReadiness readiness;
  std::uint32_t local_ip;
  std::vector<std::uint8_t> buffer;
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
  auto impl = std::make_unique<Impl>(rt->io_context(), local_ip);
  impl->socket.assign(asio::ip::udp::v4(), *fd, error);
  if (error) {
    platform::close_socket(*fd);
    return err(NetworkHandlerError::create_socket_failed(IoError(error)));
  }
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
  auto d = platform::receive_datagram(impl_->socket.native_handle(), impl_->buffer);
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
  return Result<Packet, NetworkHandlerError>(Packet::make(std::span(impl_->buffer).first(d.length), {},
                                                          network_source_id(impl_->local_ip, d.sender), now_micros()));
}

Task<Result<Packet, NetworkHandlerError>> NetworkHandler::recv() {
  for (;;) {
    if (auto r = try_recv()) co_return std::move(*r);
    co_await wait_any(impl_->readiness);
  }
}

Readiness& NetworkHandler::readable() { return impl_->readiness; }

std::uint32_t NetworkHandler::local_ip() const noexcept { return impl_->local_ip; }

std::uint16_t NetworkHandler::local_port() const { return platform::bound_port(impl_->socket.native_handle()); }

std::size_t NetworkHandler::receive_buffer_size() const {
  return platform::receive_buffer_size(impl_->socket.native_handle());
}

std::size_t NetworkHandler::requested_receive_buffer_size() noexcept {
  return static_cast<std::size_t>(platform::kRequestedReceiveBuffer);
}

}  // namespace orvane
