// Which interfaces a scan skips: the flag rules of both platforms and the
// builder's selection under its switches.
#include <gtest/gtest.h>

#include <functional>

#include <orvane/sensor_config/sensor_scan/interface.hpp>
#include <orvane/sensor_config/sensor_scan/scan.hpp>

namespace orvane::sensor_config::sensor_scan {
namespace {

using namespace interface_flags;

// Checks the rules that decide which interfaces a scan uses, on made-up interfaces, so the results
// do not depend on the machine running the tests. The table test passes the platform to
// get_interface_flags explicitly and so covers the Linux and Windows rules on either system. The
// builder tests feed machine() to build_from and compare the addresses that remain. Both build on
// iface, an interface that is up and has one IPv4 address, so that it draws no flag unless its
// name or description matches a rule; with then changes single properties.
InterfaceDescription iface(std::string name, std::string description = {}) {
  InterfaceDescription i;
  i.name = std::move(name);
  i.description = std::move(description);
  i.up = true;
  i.ipv4 = {Ipv4Addr(192, 168, 1, 2)};
  return i;
}

// Works on its own copy and returns it. The callable's type is a template parameter so that
// lambdas taking auto& can be passed directly.
template <class F>
InterfaceDescription with(InterfaceDescription i, F change) {
  change(i);
  return i;
}

TEST(InterfaceFlags, BothPlatforms) {
  struct Case {
    const char* what;
    Platform platform;
    // Hides the iface function inside Case only; the table below still calls the function.
    InterfaceDescription iface;
    // The complete set of flags: it is compared for equality, so an unexpected extra flag fails as
    // well as a missing one.
    std::uint16_t flags;
  };
  // On Linux only the name is matched, in any letter case, and the dash belongs to the bridge
  // prefix: BR-1a2b3c is a container bridge, br0 is not. On Windows only the description is
  // matched, so a name such as docker0 draws no flag there.
  const Case cases[] = {
      {"plain ethernet", Platform::Linux, iface("eth0"), 0},
      {"not up", Platform::Linux, with(iface("eth0"), [](auto& i) { i.up = false; }), NOT_UP},
      {"point to point", Platform::Linux, with(iface("ppp0"), [](auto& i) { i.point_to_point = true; }),
       POINT_TO_POINT},
      {"no IPv4", Platform::Linux, with(iface("eth1"), [](auto& i) { i.ipv4.clear(); }), NO_IPV4},
      {"gateway", Platform::Linux, with(iface("eth0"), [](auto& i) { i.has_gateway = true; }), HAS_GATEWAY},
      {"loopback", Platform::Linux, with(iface("lo"), [](auto& i) { i.loopback = true; }), LOOPBACK},
      {"qemu in any case", Platform::Linux, iface("QEMU-tap0"), VM_ADAPTER},
      {"virtualbox", Platform::Linux, iface("VirtualBox1"), VM_ADAPTER},
      {"docker", Platform::Linux, iface("docker0"), CONTAINER_BRIDGE},
      {"br- bridge", Platform::Linux, iface("BR-1a2b3c"), CONTAINER_BRIDGE},
      {"br without dash", Platform::Linux, iface("br0"), 0},
      {"Linux ignores the description", Platform::Linux, iface("eth0", "Hyper-V Virtual Ethernet Adapter"), 0},
      {"several reasons", Platform::Linux,
       with(iface("docker0"),
            [](auto& i) {
              // The rules do not stop at the first hit. These three changes and the docker0 name
              // give four flags, joined with a bitwise or.
              i.up = false;
              i.ipv4.clear();
              i.loopback = true;
            }),
       NOT_UP | NO_IPV4 | CONTAINER_BRIDGE | LOOPBACK},
      {"Hyper-V adapter", Platform::Windows, iface("vEthernet", "HYPER-V Virtual Ethernet Adapter"), VM_ADAPTER},
      {"VirtualBox adapter", Platform::Windows, iface("Ethernet 2", "VirtualBox Host-Only Ethernet Adapter"),
       VM_ADAPTER},
      {"Docker adapter", Platform::Windows, iface("vEthernet (nat)", "Docker NAT adapter"), CONTAINER_BRIDGE},
      {"ordinary adapter", Platform::Windows, iface("Ethernet", "Intel(R) Ethernet Connection"), 0},
      {"Windows ignores the name", Platform::Windows, iface("docker0 qemu br-x"), 0},
      {"Windows loopback without gateway", Platform::Windows,
       with(iface("Loopback Pseudo-Interface 1", "Software Loopback Interface 1"),
            [](auto& i) { i.loopback = true; }),
       LOOPBACK},
      {"Windows adapter with a gateway", Platform::Windows,
       with(iface("Wi-Fi", "Wireless LAN adapter"), [](auto& i) { i.has_gateway = true; }), HAS_GATEWAY},
  };
  for (const auto& c : cases) EXPECT_EQ(get_interface_flags(c.iface, c.platform), c.flags) << c.what;
}

// The first five ascend in the order of declaration, which is the order of the scan's map and so
// of the expected lists below. kSecond is never expected in a result.
const Ipv4Addr kPlain(10, 0, 0, 1), kVm(10, 0, 1, 1), kBridge(10, 0, 2, 1), kGateway(10, 0, 3, 1),
    kLoopback(127, 0, 0, 1), kSecond(10, 0, 0, 99);

// One interface of each excludable kind, plus ones that are always skipped.
// The VM and container interfaces carry both the Linux name and the Windows
// description of their kind, so that the builder test holds on either platform.
std::vector<InterfaceDescription> machine() {
  // With default switches only eth0 remains. eth9 has no address and so nothing it could be listed
  // under.
  return {
      with(iface("eth0"), [](auto& i) { i.ipv4 = {kPlain, kSecond}; }),
      with(iface("qemu0", "Hyper-V Virtual Ethernet Adapter"), [](auto& i) { i.ipv4 = {kVm}; }),
      with(iface("docker0", "Docker NAT adapter"), [](auto& i) { i.ipv4 = {kBridge}; }),
      with(iface("wan0"),
           [](auto& i) {
             i.ipv4 = {kGateway};
             i.has_gateway = true;
           }),
      with(iface("lo"),
           [](auto& i) {
             i.ipv4 = {kLoopback};
             i.loopback = true;
           }),
      with(iface("down0"),
           [](auto& i) {
             // This address and the one of tun0 are in no expected list, so letting either
             // interface through would fail the comparison.
             i.ipv4 = {Ipv4Addr(10, 9, 9, 9)};
             i.up = false;
           }),
      with(iface("tun0"),
           [](auto& i) {
             i.ipv4 = {Ipv4Addr(10, 8, 8, 8)};
             i.point_to_point = true;
           }),
      with(iface("eth9"), [](auto& i) { i.ipv4.clear(); }),
  };
}

// The addresses are the map's keys, so they come out sorted and without duplicates, whatever the
// order of the input.
std::vector<Ipv4Addr> addresses(const SensorScan& scan) {
  std::vector<Ipv4Addr> out;
  for (const auto& entry : scan.interfaces()) out.push_back(entry.first);
  return out;
}

TEST(SensorScanBuilder, EachSwitchKeepsItsKind) {
  struct Case {
    const char* what;
    // std::function gives the different lambdas one type to be stored under; their auto& parameter
    // becomes SensorScanBuilder&.
    std::function<void(SensorScanBuilder&)> set;
    std::vector<Ipv4Addr> scanned;  // in the map's order
  };
  const Case cases[] = {
      {"default", [](auto&) {}, {kPlain}},
      {"vm adapters", [](auto& b) { b.include_vm_adapters = true; }, {kPlain, kVm}},
      {"container bridges", [](auto& b) { b.include_container_bridges = true; }, {kPlain, kBridge}},
      {"gateway interfaces", [](auto& b) { b.include_gateway_interfaces = true; }, {kPlain, kGateway}},
      {"loopback", [](auto& b) { b.include_loopback = true; }, {kPlain, kLoopback}},
      {"every switch",
       [](auto& b) {
         // Even with all four switches on, down0, tun0 and eth9 stay out: being down, point to
         // point or without IPv4 has no switch.
         b.include_vm_adapters = b.include_container_bridges = b.include_gateway_interfaces = b.include_loopback =
             true;
       },
       {kPlain, kVm, kBridge, kGateway, kLoopback}},
  };
  for (const auto& c : cases) {
    // A new builder for each case, so that no switch carries over from the one before.
    SensorScanBuilder builder;
    c.set(builder);
    EXPECT_EQ(addresses(builder.build_from(machine())), c.scanned) << c.what;
  }
}

// eth0 has kPlain and kSecond, and only kPlain is scanned. The added eth1 has the same first
// address, so the two share one entry and the later one wins.
TEST(SensorScanBuilder, OnlyTheFirstAddressCountsAndALaterInterfaceReplacesAnEarlierOne) {
  const auto later = with(iface("eth1"), [](auto& i) { i.ipv4 = {kPlain}; });
  auto enumerated = machine();
  enumerated.push_back(later);
  const auto scan = SensorScanBuilder{}.build_from(enumerated);
  ASSERT_EQ(addresses(scan), std::vector<Ipv4Addr>{kPlain});
  // The key is the same for both interfaces, so only the stored name tells which one was kept.
  EXPECT_EQ(scan.interfaces().at(kPlain).name, "eth1");
}

TEST(SensorScanBuilder, GivenAddressesAreScannedUnfilteredAndOnce) {
  const std::vector<Ipv4Addr> given = {kLoopback, Ipv4Addr(192, 0, 2, 1), kLoopback};
  SensorScanBuilder builder;
  builder.with_ip_addresses(given);
  const auto scan = builder.build_from(machine());
  EXPECT_EQ(addresses(scan), (std::vector<Ipv4Addr>{kLoopback, Ipv4Addr(192, 0, 2, 1)}));
  // The descriptions stay empty even for kLoopback, which machine() lists as lo: given addresses
  // are not looked up among the interfaces.
  for (const auto& entry : scan.interfaces()) EXPECT_EQ(entry.second, InterfaceDescription{});
}

TEST(SensorScanBuilder, AnEmptyAddressListEnumeratesLikeNone) {
  SensorScanBuilder builder;
  builder.with_ip_addresses(std::vector<Ipv4Addr>{kLoopback});
  // The second call replaces the first list. If an empty list were ignored, the result would be
  // kLoopback instead of the filtered kPlain.
  builder.with_ip_addresses({});
  EXPECT_EQ(addresses(builder.build_from(machine())), std::vector<Ipv4Addr>{kPlain});
}

// Pins the values a scan gets when with_settings is not called. The fake replaces the group, ports
// and time-out but leaves request_spacing alone, so a change of that default also alters the
// timing of the discovery tests.
TEST(SensorScanBuilder, ProductionSettings) {
  const auto settings = SensorScanBuilder{}.build_from({}).settings();
  EXPECT_EQ(settings.group, Ipv4Addr(224, 168, 32, 32));
  EXPECT_EQ(settings.cmi_port, 8811);
  EXPECT_EQ(settings.cmd_port, 8809);
  EXPECT_EQ(settings.time_out, std::chrono::seconds(1));
  EXPECT_EQ(settings.request_spacing, std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace orvane::sensor_config::sensor_scan
