// The real enumeration path and the real group and ports, inside two private
// network namespaces that the test creates: a scanner namespace with one
// suitable interface among several that must be skipped, some of them with
// labelled addresses, and a sensor namespace behind a veth pair. Namespaces
// are per thread, so the host's own network is never touched; without the
// right to create them the test skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <future>
#include <thread>

#include <orvane/runtime/runtime.hpp>
#include <orvane/sensor_config/sensor_scan/scan.hpp>

#include "fake_sensor.hpp"
#include "netns.hpp"
#include "replies.hpp"
#include "orvane/test/eventually.hpp"

namespace orvane::sensor_config::sensor_scan {
namespace {

using namespace test;
using namespace interface_flags;

const Ipv4Addr kScanner(10, 201, 0, 1);
const Ipv4Addr kSensor(10, 201, 0, 2);
/// A second sensor on the same link, of a model that stores its address reversed.
const Ipv4Addr kSensor22(10, 201, 0, 3);

struct LabResult {
  std::string skip;     // namespaces or veth pairs are not available here
  std::string failure;  // the lab could not be set up
  std::vector<InterfaceDescription> enumerated;
  InterfaceMap selected;
  std::vector<BasicSensorInfo> found;
  bool repeat_seen = false;
};

Task<InfoChannel::Receiver> start_scan(SensorScan scan) {
  auto [tx, rx] = InfoChannel::create(8);
  scan.scan(std::move(tx));
  co_return std::move(rx);
}

using ::orvane::test::eventually;

/// The sensors' side: their own namespace holding the peer ends, and a fake
/// on the discovery group and ports that answers both requests: one sensor
/// with a `@RES` reply and a repeated dump, a second one with a dump only.
void sensor_side(std::promise<std::string> ns_ready, std::promise<pid_t> tid, std::future<void> links_moved,
                 std::promise<std::string> sensor_ready, std::future<void> done) {
  if (::unshare(CLONE_NEWNET) != 0 || !in_private_netns()) {
    ns_ready.set_value("cannot create the sensor's namespace");
    return;
  }
  ns_ready.set_value({});
  tid.set_value(::gettid());
  links_moved.wait();
  const bool configured = ip("addr add 10.201.0.2/24 dev peer0") && ip("addr add 10.201.0.3/24 dev peer0") &&
                          ip("link set peer0 up") &&
                          ip("link set peer1 up") && ip("link set peer2 up") && ip("link set peer4 up");
  if (!configured) {
    sensor_ready.set_value("cannot configure the sensor's namespace");
    return;
  }
  std::optional<FakeSensor> fake;
  try {
    fake.emplace(FakeSensor::Options{kSensor, 8811, 8809, Ipv4Addr(224, 168, 32, 32)},
                 std::vector<Reply>{{kSensor, res_for(4242, 33, kSensor)}},
                 std::vector<Reply>{{kSensor, dump(33, 4242, octets(kSensor))},
                                    {kSensor22, dump(22, 4343, {3, 0, 201, 10})}});
  } catch (const std::exception& e) {
    sensor_ready.set_value(e.what());
    return;
  }
  sensor_ready.set_value({});
  done.wait();
}

/// The scanner's side, on a thread in its own namespace: builds the lab, then
/// enumerates and scans exactly as production does.
LabResult scanner_side(const log::CaptureSink& log) {
  LabResult result;
  if (::unshare(CLONE_NEWNET) != 0) {
    result.skip = std::string("network namespaces are not allowed here: ") + std::strerror(errno);
    return result;
  }
  if (!in_private_netns()) {
    result.failure = "unshare did not give this thread a namespace of its own";
    return result;
  }
  if (ip_tool().empty()) {
    result.skip = "the ip tool (iproute2) is not installed";
    return result;
  }

  std::promise<std::string> ns_ready, sensor_ready;
  std::promise<pid_t> tid;
  std::promise<void> links_moved, done;
  auto ns_ready_f = ns_ready.get_future();
  auto tid_f = tid.get_future();
  auto sensor_ready_f = sensor_ready.get_future();
  std::thread sensor(sensor_side, std::move(ns_ready), std::move(tid), links_moved.get_future(),
                     std::move(sensor_ready), done.get_future());
  struct Finish {
    std::promise<void>& links_moved;
    std::promise<void>& done;
    std::thread& sensor;
    bool moved = false;
    ~Finish() {
      if (!moved) links_moved.set_value();
      done.set_value();
      sensor.join();
    }
  } finish{links_moved, done, sensor};

  if (auto e = ns_ready_f.get(); !e.empty()) {
    result.failure = e;
    return result;
  }
  const std::string peer_ns = " netns " + std::to_string(tid_f.get());
  if (!ip("link add scan0 type veth peer name peer0" + peer_ns)) {
    result.skip = "veth interfaces cannot be created here";
    return result;
  }
  // Labelled addresses are listed under their label, not their interface's
  // name: scan0 and gw0 each carry one beside their first address.
  const bool built = ip("link set lo up") && ip("link add br-lab0 type veth peer name peer1" + peer_ns) &&
                     ip("link add gw0 type veth peer name peer2" + peer_ns) &&
                     ip("link add down0 type veth peer name peer3" + peer_ns) &&
                     ip("link add noip0 type veth peer name peer4" + peer_ns) &&
                     ip("addr add 10.201.0.1/24 dev scan0") &&
                     ip("addr add 10.201.0.9/24 dev scan0 label scan0:1") &&
                     ip("addr add 10.209.0.1/24 dev scan0 label second0") && ip("link set scan0 up") &&
                     ip("addr add 10.202.0.1/24 dev br-lab0") && ip("link set br-lab0 up") &&
                     ip("addr add 10.203.0.1/24 dev gw0") && ip("addr add 10.206.0.1/24 dev gw0 label gw0:1") &&
                     ip("link set gw0 up") && ip("route add default via 10.203.0.2 dev gw0 onlink") &&
                     ip("addr add 10.204.0.1/24 dev down0") && ip("link set noip0 up") &&
                     ip("link add nocarrier0 type veth peer name peer5" + peer_ns) &&
                     ip("addr add 10.205.0.1/24 dev nocarrier0") && ip("link set nocarrier0 up");
  finish.moved = true;
  links_moved.set_value();
  if (!built) {
    result.failure = "cannot configure the scanner's namespace";
    return result;
  }
  if (auto e = sensor_ready_f.get(); !e.empty()) {
    result.failure = e;
    return result;
  }

  // A link comes up once the kernel has seen its peer's carrier, a moment
  // after the peer is set up; nocarrier0's peer stays down.
  const bool links_up = eventually([] {
    int up = 0;
    for (const auto& iface : list_interfaces()) {
      if ((iface.name == "scan0" || iface.name == "br-lab0" || iface.name == "gw0" || iface.name == "noip0") &&
          iface.up) {
        ++up;
      }
    }
    return up == 4;
  });
  if (!links_up) {
    result.failure = "the veth links did not come up";
    return result;
  }
  result.enumerated = list_interfaces();
  // The group and ports are the production ones; the time-out only has to
  // outlast the test, which ends the scan with the runtime.
  SensorScanBuilder builder;
  builder.settings.time_out = std::chrono::seconds(30);
  const SensorScan scan = builder.build();
  result.selected = scan.interfaces();
  Runtime rt(Runtime::Options{.name = "netns-scan", .worker_threads = 2});
  auto started = rt.spawn(start_scan(scan)).wait();
  if (!started.ok()) {
    result.failure = "the scan did not start";
    return result;
  }
  auto rx = std::move(started).value();
  for (int i = 0; i < 2; ++i) {
    if (auto info = rx.blocking_recv()) result.found.push_back(*info);
  }
  // The first sensor's dump is a repeat; once it is handled nothing more comes.
  result.repeat_seen = eventually([&] { return !log.with_text("warn: already received a response from").empty(); });
  if (auto extra = rx.try_recv()) result.found.push_back(*extra);
  return result;
}

using RealEnumeration = CapturedLog;

TEST_F(RealEnumeration, ScansOnlyTheSuitableInterfaceAndFindsTheSensorBehindIt) {
  LabResult lab;
  std::thread scanner([&] { lab = scanner_side(sink_); });
  scanner.join();
  if (!lab.skip.empty()) GTEST_SKIP() << lab.skip;
  ASSERT_EQ(lab.failure, "");

  const std::map<std::string, std::uint16_t> expected_flags = {
      {"lo", LOOPBACK},       {"scan0", 0},      {"br-lab0", CONTAINER_BRIDGE},
      {"gw0", HAS_GATEWAY},   {"down0", NOT_UP}, {"noip0", NO_IPV4},
      // Set up, but without a link to carry traffic.
      {"nocarrier0", NOT_UP},
  };
  std::map<std::string, std::uint16_t> flags;
  std::map<std::string, std::set<Ipv4Addr>> addresses;
  for (const auto& iface : lab.enumerated) {
    flags[iface.name] = get_interface_flags(iface);
    addresses[iface.name].insert(iface.ipv4.begin(), iface.ipv4.end());
  }
  EXPECT_EQ(flags, expected_flags);
  // Every address belongs to its interface, whatever its label.
  EXPECT_EQ(addresses["scan0"], (std::set<Ipv4Addr>{kScanner, Ipv4Addr(10, 201, 0, 9), Ipv4Addr(10, 209, 0, 1)}));
  EXPECT_EQ(addresses["gw0"], (std::set<Ipv4Addr>{Ipv4Addr(10, 203, 0, 1), Ipv4Addr(10, 206, 0, 1)}));

  ASSERT_EQ(lab.selected.size(), 1u);
  EXPECT_EQ(lab.selected.begin()->first, kScanner);
  EXPECT_EQ(lab.selected.begin()->second.name, "scan0");

  // One record per sensor: the first from its `@RES` reply, the second from its dump.
  const std::vector<BasicSensorInfo> expected = {{0xA0A0A0A0, 4242, 0xC0C0C0C0, kScanner, kSensor, 33, 0},
                                                 {1, 4343, 0x0A0C0A0C, kScanner, kSensor22, 22, 1}};
  auto found = lab.found;
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.sensor_address < b.sensor_address; });
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(lab.repeat_seen);
}

}  // namespace
}  // namespace orvane::sensor_config::sensor_scan
