// The Linux enumeration's own rules: the gateway test on routing tables in the
// text form of /proc/net/route, and interfaces made of the kernel's link and
// address lists.
#include <gtest/gtest.h>

#include <net/if.h>

#include <orvane/sensor_config/sensor_scan/scan.hpp>

#include "platform/network.hpp"

namespace orvane::sensor_config::platform {
namespace {

using Names = std::set<std::string>;

// Goes in front of the case bodies below, so even the empty table reaches the parser as a header
// with no routes under it.
constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"
    "                                                       \n";

// An interface counts once a route of its own has both the gateway flag (0x2) and a nonzero
// gateway; the destination plays no part. Addresses are hex in little-endian byte order: 0101A8C0
// is 192.168.1.1. Flags 0003 mean up plus gateway, and 0007 adds the host bit.
TEST(RouteTable, InterfacesWithAGateway) {
  struct Case {
    const char* what;
    std::string body;
    Names expected;
  };
  // In the malformed case the bad field moves along: missing fields, a gateway that is not hex,
  // flags that are not hex. The good eth3 line comes last, to show that parsing goes on after a
  // bad line.
  const Case cases[] = {
      {"default route via a gateway, plus its subnet",
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0   \n"
       "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0   \n",
       {"eth0"}},
      {"on-link subnets only", "enp3s0\t0000C90A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", {}},
      {"a host route via a gateway counts like a default route",
       "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
       "wlan0\t0A0A0A0A\t01000A0A\t0007\t0\t0\t0\tFFFFFFFF\t0\t0\t0\n",
       {"wlan0"}},
      {"gateway flag without a gateway address", "tun0\t00000000\t00000000\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", {}},
      {"gateway address without the gateway flag", "eth2\t00000000\t0101A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", {}},
      {"several interfaces",
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t010010AC\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
       "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n",
       {"eth0", "eth1"}},
      {"malformed lines are skipped",
       "eth0\n"
       "eth1\t00000000\tnothex\t0003\n"
       "eth2\t00000000\t0101A8C0\t00x3\t0\n"
       "eth3\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       {"eth3"}},
      {"empty table", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway_interfaces(kHeader + c.body), c.expected) << c.what;
}

// The addresses differ from one another, so one filed under the wrong link makes the comparison
// fail.
const Ipv4Addr kEth0(192, 168, 1, 2), kEth0Alias(192, 168, 1, 9), kEth0Second(10, 7, 0, 1), kLoopback(127, 0, 0, 1),
    kWan(203, 0, 113, 5), kWanAlias(198, 51, 100, 5);

// Fields not set here keep their defaults; a test that expects a loopback or gateway interface
// sets that flag on the result.
sensor_scan::InterfaceDescription up(std::string name, std::vector<Ipv4Addr> ipv4) {
  sensor_scan::InterfaceDescription iface;
  iface.name = std::move(name);
  iface.up = true;
  iface.ipv4 = std::move(ipv4);
  return iface;
}

// An alias ("eth0:1", or any label) is listed as an address of its own; only
// the link index says which interface it belongs to.
TEST(LinuxInterfaces, EachAddressBelongsToTheLinkOfItsIndex) {
  const unsigned running = IFF_UP | IFF_RUNNING;
  // The indexes leave a gap (1, 2, 7, 8), so using an index as a position in the list would fail.
  // eth9 has no address.
  const std::vector<Link> links = {
      {1, "lo", running | IFF_LOOPBACK}, {2, "eth0", running}, {7, "wan0", running}, {8, "eth9", running}};
  // Addresses of different links are interleaved, and index 42 matches no link, so its address
  // must turn up nowhere.
  const std::vector<LinkAddress> addresses = {{1, kLoopback},  {2, kEth0},      {7, kWan},
                                              {2, kEth0Alias}, {7, kWanAlias}, {2, kEth0Second},
                                              {42, Ipv4Addr(10, 42, 0, 1)}};
  const auto interfaces = describe_interfaces(links, addresses, {"wan0"});

  // Interfaces keep the order of the links, and addresses their order in the list. A link without
  // addresses stays, with an empty list.
  std::vector<sensor_scan::InterfaceDescription> expected = {
      up("lo", {kLoopback}), up("eth0", {kEth0, kEth0Alias, kEth0Second}), up("wan0", {kWan, kWanAlias}),
      up("eth9", {})};
  expected[0].loopback = true;
  expected[2].has_gateway = true;
  EXPECT_EQ(interfaces, expected);

  // Neither an alias nor a second address is scanned, nor an alias of an
  // interface with a gateway.
  const auto scan = sensor_scan::SensorScanBuilder{}.build_from(interfaces);
  // Stops the test here on an empty map, where reading begin() below would be undefined.
  ASSERT_EQ(scan.interfaces().size(), 1u);
  EXPECT_EQ(scan.interfaces().begin()->first, kEth0);
}

// Up means able to carry traffic, as Windows reports an adapter's state.
TEST(LinuxInterfaces, StateFromTheLinkFlags) {
  struct Case {
    const char* what;
    unsigned flags;
    bool up, point_to_point, loopback;
  };
  const Case cases[] = {
      {"set up with a working link", IFF_UP | IFF_RUNNING, true, false, false},
      {"set up without a carrier", IFF_UP | IFF_BROADCAST | IFF_MULTICAST, false, false, false},
      {"set down", IFF_BROADCAST, false, false, false},
      {"point to point", IFF_UP | IFF_RUNNING | IFF_POINTOPOINT, true, true, false},
      {"loopback", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, true, false, true},
  };
  for (const auto& c : cases) {
    // One link and one address with no gateway names, so the flags are all that varies between
    // cases.
    const auto interfaces = describe_interfaces({{3, "if3", c.flags}}, {{3, kEth0}}, {});
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].up, c.up) << c.what;
    EXPECT_EQ(interfaces[0].point_to_point, c.point_to_point) << c.what;
    EXPECT_EQ(interfaces[0].loopback, c.loopback) << c.what;
  }
}

}  // namespace
}  // namespace orvane::sensor_config::platform
