// The operating-system side of discovery, on this machine: interface
// enumeration and the discovery socket, on loopback only. The same cases run
// on Linux and (under wine) on Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <string>
#include <vector>

#include <orvane/runtime/runtime.hpp>
#include <orvane/sensor_config/sensor_scan/scan.hpp>

#include "platform/network.hpp"
#include "replies.hpp"

#ifndef _WIN32
#include <orvane/test/reuse_port_holders.hpp>
#endif

namespace orvane::sensor_config {
namespace {

using sensor_scan::InterfaceDescription;
namespace flags = sensor_scan::interface_flags;

const Ipv4Addr kLoopback(127, 0, 0, 1);

TEST(PlatformInterfaces, TheLoopbackInterfaceIsListedUpWithItsAddressAndItsFlag) {
  const auto interfaces = sensor_scan::list_interfaces();
  const auto lo = std::find_if(interfaces.begin(), interfaces.end(), [](const InterfaceDescription& i) {
    return std::find(i.ipv4.begin(), i.ipv4.end(), kLoopback) != i.ipv4.end();
  });
  ASSERT_NE(lo, interfaces.end()) << interfaces.size() << " interfaces, none with 127.0.0.1";
  EXPECT_FALSE(lo->name.empty());
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(lo->loopback);
  EXPECT_FALSE(lo->point_to_point);
  const auto f = sensor_scan::get_interface_flags(*lo);
  EXPECT_NE(f & flags::LOOPBACK, 0);
  EXPECT_EQ(f & (flags::NOT_UP | flags::NO_IPV4 | flags::POINT_TO_POINT), 0);
}

TEST(PlatformInterfaces, EveryListedAddressIsAnIpv4AddressOfThatInterfaceOnly) {
  // An address listed twice, or a blank one, means the enumeration mixed up
  // adapters or address families.
  std::vector<Ipv4Addr> seen;
  for (const auto& i : sensor_scan::list_interfaces()) {
    for (const auto& a : i.ipv4) {
      EXPECT_NE(a, Ipv4Addr(0, 0, 0, 0)) << i.name;
      EXPECT_EQ(std::count(seen.begin(), seen.end(), a), 0) << i.name << " repeats an address";
      seen.push_back(a);
    }
  }
}

/// Takes over the native socket, as the scan does.
struct Adopted {
  asio::io_context ioc;
  asio::ip::udp::socket socket{ioc};
  explicit Adopted(platform::NativeSocket native) { socket.assign(asio::ip::udp::v4(), native); }
};

TEST(PlatformDiscoverySocket, OnLoopbackItIsBoundToAFreePortWithBroadcastAndReceives) {
  platform::NativeSocket native{};
  ASSERT_FALSE(platform::open_discovery_socket(kLoopback, native));
  Adopted s(native);
  const auto local = s.socket.local_endpoint();
  EXPECT_EQ(local.address(), asio::ip::make_address_v4("127.0.0.1"));
  EXPECT_NE(local.port(), 0);
  asio::socket_base::broadcast broadcast;
  s.socket.get_option(broadcast);
  EXPECT_TRUE(broadcast.value());
  asio::socket_base::reuse_address reuse;
  s.socket.get_option(reuse);
  EXPECT_TRUE(reuse.value());

  asio::ip::udp::socket peer(s.ioc, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::string reply = "@RES reply";
  peer.send_to(asio::buffer(reply), local);
  char buffer[64];
  asio::ip::udp::endpoint sender;
  // The socket is non-blocking; the blocking receive waits for readiness.
  const auto n = s.socket.receive_from(asio::buffer(buffer), sender);
  EXPECT_EQ(std::string(buffer, n), reply);
  EXPECT_EQ(sender, peer.local_endpoint());
}

#ifndef _WIN32
// Port 0 with address and port reuse may be given a port another such socket
// holds, and that socket would then take the scan's replies. Among hundreds
// of held ports, the old bind landed on one within a few hundred opens.
TEST(PlatformDiscoverySocket, ItsPortIsHeldByNoOtherSocket) {
  const orvane::test::ReusePortHolders held(800);
  ASSERT_GT(held.size(), 0u);
  for (int i = 0; i < 300; ++i) {
    platform::NativeSocket native{};
    ASSERT_FALSE(platform::open_discovery_socket(kLoopback, native));
    Adopted s(native);
    ASSERT_FALSE(held.holds(s.socket.local_endpoint().port())) << "open " << i;
  }
}
#endif

TEST(PlatformDiscoverySocket, AnAddressNoInterfaceHasIsRefused) {
  platform::NativeSocket native{};
  // 192.0.2.0/24 is reserved for documentation and never assigned.
  const auto error = platform::open_discovery_socket(Ipv4Addr(192, 0, 2, 1), native);
  EXPECT_TRUE(error);
}

Task<sensor_scan::InfoChannel::Receiver> start_scan(sensor_scan::SensorScan scan) {
  auto [tx, rx] = sensor_scan::InfoChannel::create(8);
  scan.scan(std::move(tx));
  co_return std::move(rx);
}

// The whole exchange through the platform's socket and the runtime's reactor:
// the scan's requests reach a fake sensor on loopback, its dump comes back.
TEST(PlatformDiscoveryScan, AFakeSensorOnLoopbackIsFoundThroughThePlatformSocket) {
  asio::io_context ioc;
  const asio::ip::udp::endpoint any_port(asio::ip::make_address_v4("127.0.0.1"), 0);
  asio::ip::udp::socket cmi(ioc, any_port), cmd(ioc, any_port);
  sensor_scan::ScanSettings settings;
  settings.group = kLoopback;
  settings.cmi_port = cmi.local_endpoint().port();
  settings.cmd_port = cmd.local_endpoint().port();
  settings.time_out = std::chrono::seconds(30);  // ended with the runtime once the sensor is found
  sensor_scan::SensorScanBuilder builder;
  const std::vector<Ipv4Addr> addresses = {kLoopback};
  builder.with_ip_addresses(addresses).with_settings(settings);

  Runtime rt(Runtime::Options{"scan", 1});
  auto rx = rt.spawn(start_scan(builder.build())).wait().value();
  std::array<std::uint8_t, 256> request{};
  asio::ip::udp::endpoint scanner;
  EXPECT_EQ(cmi.receive_from(asio::buffer(request), scanner), sensor_scan::BasicSensorInfo::cmi().size());
  EXPECT_EQ(cmd.receive_from(asio::buffer(request), scanner), sensor_scan::BasicSensorInfo::cmd().size());
  EXPECT_EQ(scanner.address(), asio::ip::make_address_v4("127.0.0.1"));
  cmd.send_to(asio::buffer(test::dump(25, 4242, test::octets(kLoopback))), scanner);

  const auto info = rx.blocking_recv();
  ASSERT_TRUE(info.has_value()) << "the scan ended without a sensor";
  EXPECT_EQ(info->serial_number, 4242u);
  EXPECT_EQ(info->model, 25);
  EXPECT_EQ(info->local_address, kLoopback);
  EXPECT_EQ(info->sensor_address, kLoopback);
  EXPECT_EQ(info->reply_kind, 1);
}

}  // namespace
}  // namespace orvane::sensor_config
