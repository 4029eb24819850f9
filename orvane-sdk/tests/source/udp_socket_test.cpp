// The network source's socket calls on this machine, on loopback only. The
// same cases run on Linux and (under wine) on Windows.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane/runtime/bounded_channel.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/runtime/select.hpp"
#include "orvane/source/network/network_handler.hpp"
#include "orvane/test/eventually.hpp"
#include "orvane/test/udp_table.hpp"
#include "orvane/test/wine.hpp"
#include "platform/udp_socket.hpp"

#ifdef __linux__
#include <netinet/in.h>
#include <sys/socket.h>
#include "bound_socket.hpp"
#include "orvane/test/reuse_port_holders.hpp"
#endif

namespace orvane::platform {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

/// The native socket handed to Asio, which then owns it; readiness waits go
/// through Asio, the receive through the call under test.
struct Adopted {
  asio::io_context ioc;
  asio::ip::udp::socket socket{ioc};
  explicit Adopted(NativeSocket native) { socket.assign(asio::ip::udp::v4(), native); }
};

NativeSocket open_or_fail(std::optional<std::uint32_t> group, std::uint32_t address, std::uint16_t port) {
  std::error_code error;
  auto s = open_udp_socket(group, address, port, error);
  EXPECT_TRUE(s.has_value()) << error.message();
  EXPECT_FALSE(error);
  return s.value_or(NativeSocket{});
}

TEST(UdpSocket, ReceivesOneDatagramAtATimeWithItsSenderAndNeverBlocks) {
  Adopted s(open_or_fail(std::nullopt, kLoopback, 0));
  const std::uint16_t port = bound_port(s.socket.native_handle());
  ASSERT_NE(port, 0);
  std::vector<std::uint8_t> buffer(65536);
  EXPECT_EQ(receive_datagram(s.socket.native_handle(), buffer).status, Datagram::Status::WouldBlock);

  asio::ip::udp::socket peer(s.ioc, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port);
  const std::vector<std::string> sent = {"first", std::string(1500, 'x'), "third"};
  for (const auto& p : sent) peer.send_to(asio::buffer(p), to);
  for (const auto& p : sent) {
    s.socket.wait(asio::socket_base::wait_read);
    const auto d = receive_datagram(s.socket.native_handle(), buffer);
    ASSERT_EQ(d.status, Datagram::Status::Received) << d.error.message();
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(d.length)), p);
    EXPECT_EQ(d.sender, kLoopback);
  }
  EXPECT_EQ(receive_datagram(s.socket.native_handle(), buffer).status, Datagram::Status::WouldBlock);
}

// A batch takes what waits, in arrival order, each datagram whole in its own
// buffer; a batch smaller than what waits leaves the rest for the next.
TEST(UdpSocket, ABatchTakesWhatWaitsInOrderAndNeverBlocks) {
  Adopted s(open_or_fail(std::nullopt, kLoopback, 0));
  const NativeSocket native = s.socket.native_handle();
  std::vector<std::vector<std::uint8_t>> storage(kMaxBatch, std::vector<std::uint8_t>(65536));
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<Datagram> out(kMaxBatch);
  EXPECT_EQ(receive_datagrams(native, buffers, out), 0u);

  asio::ip::udp::socket peer(s.ioc, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), bound_port(native));
  const std::vector<std::string> sent = {"one", std::string(65000, 'y'), "", "four", "five"};
  for (const auto& p : sent) peer.send_to(asio::buffer(p), to);
  std::vector<std::string> got;
  while (got.size() < sent.size()) {
    s.socket.wait(asio::socket_base::wait_read);
    const auto n = receive_datagrams(native, std::span(buffers).first(3), out);
    ASSERT_LE(n, 3u);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(out[i].status, Datagram::Status::Received) << out[i].error.message();
      EXPECT_EQ(out[i].sender, kLoopback);
      got.emplace_back(storage[i].begin(), storage[i].begin() + static_cast<std::ptrdiff_t>(out[i].length));
    }
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(receive_datagrams(native, buffers, out), 0u);
}

TEST(UdpSocket, TheAddressMayBeReusedByASecondSource) {
  Adopted first(open_or_fail(std::nullopt, kLoopback, 0));
  const std::uint16_t port = bound_port(first.socket.native_handle());
  Adopted second(open_or_fail(std::nullopt, kLoopback, port));
  EXPECT_EQ(bound_port(second.socket.native_handle()), port);
}

// Another program's socket that allows only address reuse (as most multicast
// listeners do) still lets a source bind the same port.
TEST(UdpSocket, ThePortOfASocketThatAllowsAddressReuseIsShared) {
  asio::io_context ioc;
  asio::ip::udp::socket other(ioc);
  other.open(asio::ip::udp::v4());
  other.set_option(asio::socket_base::reuse_address(true));
  other.bind({asio::ip::address_v4(kLoopback), 0});
  const std::uint16_t port = other.local_endpoint().port();
  std::error_code error;
  auto s = open_udp_socket(std::nullopt, kLoopback, port, error);
  ASSERT_TRUE(s.has_value()) << error.message();
  Adopted ours(*s);
  EXPECT_EQ(bound_port(ours.socket.native_handle()), port);
}

#ifdef __linux__
// A source asked for any port must not share one: another program's socket
// with reuse on that holds the port would take part of the stream. With reuse
// on, port 0 may be handed such a port; among hundreds of held ones that
// happens within a few hundred opens.
TEST(UdpSocket, AnyPortIsOneNoOtherSocketHolds) {
  const test::ReusePortHolders held(800);
  ASSERT_GT(held.size(), 0u);
  for (int i = 0; i < 300; ++i) {
    Adopted s(open_or_fail(std::nullopt, kLoopback, 0));
    ASSERT_FALSE(held.holds(bound_port(s.socket.native_handle()))) << "open " << i;
  }
}
#endif

// The 64 MiB request is made: the socket holds at least what a plain socket
// asking for as much is granted.
TEST(UdpSocket, TheReceiveBufferIsAskedForInFull) {
  asio::io_context ioc;
  asio::ip::udp::socket plain(ioc);
  plain.open(asio::ip::udp::v4());
  plain.set_option(asio::socket_base::receive_buffer_size(kRequestedReceiveBuffer));
  asio::socket_base::receive_buffer_size granted;
  plain.get_option(granted);
  Adopted ours(open_or_fail(std::nullopt, kLoopback, 0));
  EXPECT_GE(receive_buffer_size(ours.socket.native_handle()), static_cast<std::size_t>(granted.value()));
}

// A receive that fails for another reason than an empty queue is reported
// with the system's error, one datagram at a time or in a batch.
TEST(UdpSocket, AReceiveErrorIsReportedWithTheSystemsError) {
  asio::io_context ioc;
  asio::ip::tcp::socket unconnected(ioc);  // receiving from it fails at once
  unconnected.open(asio::ip::tcp::v4());
  std::vector<std::uint8_t> buffer(64);
  const Datagram one = receive_datagram(unconnected.native_handle(), buffer);
  EXPECT_EQ(one.status, Datagram::Status::Failed);
  EXPECT_TRUE(one.error) << "no error code";
  const std::span<std::uint8_t> buffers[1] = {buffer};
  Datagram batch[1];
  ASSERT_EQ(receive_datagrams(unconnected.native_handle(), buffers, batch), 1u);
  EXPECT_EQ(batch[0].status, Datagram::Status::Failed);
  EXPECT_TRUE(batch[0].error) << "no error code";
}

TEST(UdpSocket, RefusedSettingsGiveTheSystemsError) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> group;
    std::uint32_t address;
    bool wine_accepts = false;
  };
  const Case cases[] = {
      // The membership is refused by the system, not checked beforehand.
      {"a group that is no multicast address", 0x7F000002, kLoopback},
      // 192.0.2.0/24 is reserved for documentation and never assigned. Wine
      // binds such a socket to every address instead of refusing it.
      {"an address no interface has", std::nullopt, 0xC0000201, true},
  };
  for (const auto& c : cases) {
    if (c.wine_accepts && test::running_under_wine()) {
      std::cout << "skipped under wine: " << c.what << '\n';
      continue;
    }
    std::error_code error;
    EXPECT_FALSE(open_udp_socket(c.group, c.address, 0, error).has_value()) << c.what;
    EXPECT_TRUE(error) << c.what;
  }
}

Task<NetworkHandler> open_on_loopback() {
  auto handler = NetworkHandler::from_unicast(kLoopback, 0);
  if (!handler.ok()) throw std::runtime_error(report(handler.error()));
  co_return std::move(handler).value();
}

Task<Result<Packet, NetworkHandlerError>> receive(NetworkHandler& handler) { co_return co_await handler.recv(); }

// The handler's batch: packets in arrival order with the sender and one
// timestamp, each counted with its body as allocated against the queue's
// budget; the budget is what the system did not grant of the request, between
// the minimum and the most a source may hold.
TEST(UdpSocket, AHandlerBatchQueuesPacketsInOrderAgainstItsBudget) {
  Runtime rt(Runtime::Options{"net", 1});
  auto handler = rt.block_on(open_on_loopback());
  const auto budget = handler.queue_budget();
  EXPECT_GE(budget, NetworkHandler::kMinimumQueued);
  EXPECT_LE(budget, NetworkHandler::kMostQueued);
  ReceivedPackets queue(budget);
  auto none = handler.try_recv_batch(queue);
  EXPECT_EQ(none.received, 0u);
  EXPECT_FALSE(none.error.has_value());

  asio::io_context ioc;
  asio::ip::udp::socket peer(ioc, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), handler.local_port());
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < NetworkHandler::kBatch + 3; ++i) sent.push_back(std::string(i * 100, 'a' + (i % 26)));
  for (const auto& p : sent) peer.send_to(asio::buffer(p), to);
  // Each is charged with its body as allocated: sizes from 0 to 1,800 bytes
  // cross the pool's blocks, and some fall just under a power of two.
  std::size_t expected_held = 0;
  for (const auto& p : sent) {
    const std::vector<std::uint8_t> bytes(p.begin(), p.end());
    expected_held += Packet::make(bytes, {}, 0, 0).allocated_size() + ReceivedPackets::kQueuedOverhead;
  }

  // Loopback has queued every datagram by the time send_to returns.
  auto first = handler.try_recv_batch(queue);
  EXPECT_EQ(first.received, NetworkHandler::kBatch);
  EXPECT_FALSE(first.error.has_value());
  auto second = handler.try_recv_batch(queue);
  EXPECT_EQ(second.received, 3u);
  EXPECT_EQ(queue.size(), sent.size());
  EXPECT_EQ(queue.held(), expected_held);
  const auto stamp = queue.front().timestamp();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Packet& p = queue.front();
    EXPECT_EQ(std::string(p.payload().begin(), p.payload().end()), sent[i]);
    EXPECT_EQ(p.source_id(), network_source_id(kLoopback, kLoopback));
    if (i < NetworkHandler::kBatch) {
      EXPECT_EQ(p.timestamp(), stamp);
    }
    queue.pop();
  }
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.held(), 0u);
}

// The socket registered with the runtime's reactor (on Windows a completion
// port): a source waiting for readiness gets the datagram and its sender.
TEST(UdpSocket, ANetworkSourceWaitingOnTheReactorReceivesTheDatagram) {
  Runtime rt(Runtime::Options{"net", 1});
  auto handler = rt.block_on(open_on_loopback());
  EXPECT_FALSE(handler.try_recv().has_value());
  auto pending = rt.spawn(receive(handler));

  asio::io_context ioc;
  asio::ip::udp::socket peer(ioc, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::string payload = "STDV datagram";
  peer.send_to(asio::buffer(payload), asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                                              handler.local_port()));
  auto received = pending.wait();
  ASSERT_TRUE(received.ok());
  ASSERT_TRUE(received.value().ok()) << report(received.value().error());
  const Packet& packet = received.value().value();
  EXPECT_EQ(std::string(packet.payload().begin(), packet.payload().end()), payload);
  EXPECT_EQ(packet.source_id(), network_source_id(kLoopback, kLoopback));
}

#ifdef __linux__
// A socket shrunk to the least buffer the system allows overflows under a
// burst that nobody reads: what the system dropped is told with the first
// datagram queued after it, once, as the system counts it.
TEST(UdpSocket, WhatAFullSocketDroppedIsCountedOnceWithTheNextDatagram) {
  Runtime rt(Runtime::Options{"net", 1});
  auto handler = rt.block_on(open_on_loopback());
  const std::uint16_t port = handler.local_port();
  const int fd = test::socket_bound_to(port);
  ASSERT_GE(fd, 0);
  const int least = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &least, sizeof least), 0);

  asio::io_context ioc;
  asio::ip::udp::socket peer(ioc, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port);
  const std::string datagram(1000, 'd');
  for (int i = 0; i < 64; ++i) peer.send_to(asio::buffer(datagram), to);
  const auto dropped = test::udp_socket_drops(port);
  ASSERT_GT(dropped, 0u) << "the burst did not overflow the socket";

  // Queued before the drops, what the socket holds tells nothing of them.
  ReceivedPackets queue(NetworkHandler::kMostQueued);
  std::uint64_t told = 0;
  for (auto batch = handler.try_recv_batch(queue); batch.received > 0; batch = handler.try_recv_batch(queue)) {
    told += batch.dropped;
  }
  EXPECT_EQ(told, 0u);
  EXPECT_LT(queue.size(), 64u);

  struct Step {
    const char* what;
    std::uint64_t dropped;
  };
  const Step steps[] = {{"the first datagram after the drops", dropped}, {"the one after it", 0}};
  for (const auto& step : steps) {
    peer.send_to(asio::buffer(datagram), to);
    const auto batch = handler.try_recv_batch(queue);
    EXPECT_EQ(batch.received, 1u) << step.what;
    EXPECT_EQ(batch.dropped, step.dropped) << step.what;
  }
}
#endif

/// Waits until the socket or the mail is ready, the socket's readiness armed first.
Task<void> wait_for_socket_or_mail(NetworkHandler& handler, BoundedChannel<int>::Receiver& mail) {
  auto mail_ready = mail.readiness();
  co_await wait_any(handler.readable(), mail_ready);
}

Task<void> wait_for_socket(NetworkHandler& handler, std::atomic<bool>& done) {
  co_await wait_any(handler.readable());
  done.store(true);
}

// A wait that mail ends leaves the socket watched: a datagram that comes
// before the next wait is still reported, and a later wait on the socket
// alone ends when one comes, though its watch began in the earlier wait.
TEST(UdpSocket, TheSocketStaysWatchedAcrossWaitsThatOtherSourcesEnd) {
  Runtime rt(Runtime::Options{"net", 1});
  auto handler = rt.block_on(open_on_loopback());
  auto mail = BoundedChannel<int>::create(1);
  auto& mail_tx = mail.first;
  auto& mail_rx = mail.second;
  asio::io_context ioc;
  asio::ip::udp::socket peer(ioc, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), handler.local_port());
  const auto mail_then_wait = [&] {
    ASSERT_TRUE(mail_tx.try_send(1));
    rt.block_on(wait_for_socket_or_mail(handler, mail_rx));
    ASSERT_EQ(mail_rx.try_recv(), 1);
  };

  mail_then_wait();
  EXPECT_FALSE(handler.take_readable_event());
  peer.send_to(asio::buffer(std::string("between waits")), to);
  EXPECT_TRUE(test::eventually([&] { return handler.take_readable_event(); }));
  ASSERT_TRUE(handler.try_recv().has_value());

  mail_then_wait();
  std::atomic<bool> done{false};
  auto waiting = rt.spawn(wait_for_socket(handler, done));
  peer.send_to(asio::buffer(std::string("during the next wait")), to);
  // Stuck, the task is dropped with the runtime.
  ASSERT_TRUE(test::eventually([&] { return done.load(); }));
  EXPECT_TRUE(waiting.wait().ok());
  EXPECT_TRUE(handler.take_readable_event());
  auto received = handler.try_recv();
  ASSERT_TRUE(received.has_value());
  ASSERT_TRUE(received->ok());
  EXPECT_EQ(std::string(received->value().payload().begin(), received->value().payload().end()),
            "during the next wait");
}

}  // namespace
}  // namespace orvane::platform
