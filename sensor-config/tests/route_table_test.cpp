// The gateway test of the Linux enumeration, on routing tables in the text
// form of /proc/net/route.
#include <gtest/gtest.h>

#include "platform/network.hpp"

namespace orvane::sensor_config::platform {
namespace {

using Names = std::set<std::string>;

constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"
    "                                                       \n";

TEST(RouteTable, InterfacesWithAGateway) {
  struct Case {
    const char* what;
    std::string body;
    Names expected;
  };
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

}  // namespace
}  // namespace orvane::sensor_config::platform
