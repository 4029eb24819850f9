// The set-up's discovery as production runs it (every suitable interface,
// the real group and ports), inside private network namespaces the test
// creates: one without any suitable interface, and one whose only suitable
// interface leads through a veth pair to a fake sensor in a namespace of its
// own. Without the right to create namespaces the test skips.
#include <gtest/gtest.h>

#include "fake_parser_manager.hpp"
#include "fake_sensor.hpp"
#include "netns.hpp"
#include "orvane/sensor/sensor.hpp"
#include "orvane/source/network/scanner_target.hpp"
#include "replies.hpp"

namespace orvane::sensor {
namespace sensor_setup_netns_test {

using sensor_config::Ipv4Addr;
using sensor_config::test::dump;
using sensor_config::test::FakeSensor;
using sensor_config::test::ip;
using sensor_config::test::ip_tool;
using sensor_config::test::NamespaceThread;
using sensor_config::test::octets;
using sensor_config::test::Reply;
using test::eventually;

// Runs one set-up per test on a thread that has moved into a new network namespace, so the scan
// sees just the interfaces built there. A lab function enters the namespace, lays out the links,
// calls set_up_sensor and hands back an Outcome; the assertions run afterwards on the test's own
// thread. The order matters: the namespace must be entered before the runtime starts its threads,
// since threads inherit it from their creator. In the second lab the link must also be up before
// the set-up begins.
const Ipv4Addr kScanner(10, 201, 0, 1);
const Ipv4Addr kSensorIp(10, 201, 0, 2);
// Embedded definitions, so the set-up needs no definition file and its result depends on the
// discovery.
constexpr const char* kSection = "[config_defs.memory.fps]\noffset = 8\n";

// Carries the result across threads, because GTEST_SKIP and the ASSERT macros only return from the
// function they stand in. A filled skip means the environment lacks something, a filled failure
// means the lab itself broke; with both empty, the set-up has run.
struct Outcome {
  std::string skip;
  std::string failure;
  // Stays empty when the lab ended before the set-up was asked for, which the tests tell apart
  // from a set-up that failed.
  std::optional<Result<void, SensorError>> reply;
  std::optional<sensor_config::SensorConfig> config;
};

/// One Sensor of a sensor at 10.201.0.2 that has not been discovered, set up
/// on a runtime of the calling thread's namespace.
void set_up_sensor(Outcome& out) {
  // Must be created after the caller's unshare. Threads started earlier would still belong to the
  // old namespace and scan its interfaces.
  Runtime rt(Runtime::Options{"setup-netns", 2});
  test::FakeParserManager parsers;
  test::Channel<SupervisionEvent<Sensor>> supervisor(64);
  BasicSensorInfo info;
  // Just the sensor's address: the upper 32 bits stay zero because no local address is known yet.
  info.handle = kSensorIp.to_u32();
  info.serial_number = 123456;
  info.sensor_ip = kSensorIp.octets;
  info.model = 33;
  // This origin is what makes the set-up scan.
  info.origin = sensor_origin::kNotDiscovered;
  auto guard = rt.enter();
  auto sensor = Sensor::create("sensor_123456", *supervisor.recipient, [&](auto&) -> Result<Sensor, SensorError> {
                  return Sensor(info, nullptr, parsers.link());
                }).value();
  // Blocks until the scan has ended and the set-up is answered, so the query after it sees the
  // final state.
  out.reply = sensor.address.blocking_send(command::Setup{kSection}).value().blocking_recv().value();
  out.config = sensor.address.blocking_send(GetConfigInterface{}).value().blocking_recv().value();
  (void)sensor.address.blocking_do_send(Signal::Terminate);
  (void)sensor.handle.wait();
}

Outcome without_interfaces() {
  Outcome out;
  // Moves only the calling thread, which is why a lab needs a thread of its own.
  if (::unshare(CLONE_NEWNET) != 0) {
    out.skip = std::string("network namespaces are not allowed here: ") + std::strerror(errno);
    return out;
  }
  // A failure and not a skip: going on in the shared namespace would scan the machine's real
  // interfaces.
  if (!sensor_config::test::in_private_netns()) {
    out.failure = "unshare did not give this thread a namespace of its own";
    return out;
  }
  // Only the loopback interface, which is never scanned.
  set_up_sensor(out);
  return out;
}

// One end of the pair, scan0, lives in this thread's namespace and the other, peer0, in that of
// the peer thread, so packets between scanner and fake sensor have to cross the link.
Outcome behind_a_veth_pair() {
  Outcome out;
  if (::unshare(CLONE_NEWNET) != 0) {
    out.skip = std::string("network namespaces are not allowed here: ") + std::strerror(errno);
    return out;
  }
  if (ip_tool().empty()) {
    out.skip = "the ip tool (iproute2) is not installed";
    return out;
  }
  NamespaceThread peer;
  if (!peer.error().empty()) {
    out.failure = peer.error();
    return out;
  }
  // The peer's thread id tells the ip tool which namespace receives peer0.
  if (!ip("link add scan0 type veth peer name peer0 netns " + std::to_string(peer.tid()))) {
    out.skip = "veth interfaces cannot be created here";
    return out;
  }
  bool configured = ip("addr add 10.201.0.1/24 dev scan0") && ip("link set scan0 up");
  std::optional<FakeSensor> fake;
  // The fake sensor opens its sockets on the peer thread, since a socket belongs to the namespace
  // of the thread that creates it.
  peer.run([&] {
    configured = configured && ip("addr add 10.201.0.2/24 dev peer0") && ip("link set peer0 up");
    if (!configured) return;
    // Answers the `@CMD` request only, with a dump.
    fake.emplace(FakeSensor::Options{kSensorIp, 8811, 8809, Ipv4Addr(224, 168, 32, 32)}, std::vector<Reply>{},
                 std::vector<Reply>{{kSensorIp, dump(33, 123456, octets(kSensorIp))}});
  });
  if (!configured || !fake) {
    out.failure = "cannot configure the namespaces";
    return out;
  }
  // The link can lag behind the ip commands, so the set-up waits until scan0 is listed as up. A
  // missing scan0 counts as not up.
  const bool up = eventually([] {
    for (const auto& iface : sensor_config::sensor_scan::list_interfaces()) {
      if (iface.name == "scan0") return iface.up;
    }
    return false;
  });
  if (!up) {
    out.failure = "the veth link did not come up";
    return out;
  }
  set_up_sensor(out);
  // Destroyed on the thread that made it, while that thread still exists.
  peer.run([&] { fake.reset(); });
  return out;
}

class SensorSetupInNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears a target left by another test; with one set, the discovery would not go through the
    // real interfaces.
    orvane::testing::set_scanner_target(std::nullopt);
    log::set_filter("debug");
  }
  void TearDown() override { log::set_filter("info"); }

  // The join comes before the return, so out is never used by two threads at once. The test's main
  // thread never leaves its own namespace.
  static Outcome on_own_thread(Outcome (*lab)()) {
    Outcome out;
    std::thread t([&] { out = lab(); });
    t.join();
    return out;
  }
  log::CaptureSink capture_;
};

TEST_F(SensorSetupInNamespaces, NoSuitableInterfaceMeansNoScan) {
  const Outcome out = on_own_thread(without_interfaces);
  // Tested first: a skipped lab leaves reply empty, which the assertions below would count as a
  // failure.
  if (!out.skip.empty()) GTEST_SKIP() << out.skip;
  ASSERT_EQ(out.failure, "");
  ASSERT_TRUE(out.reply.has_value());
  ASSERT_FALSE(out.reply->ok());
  EXPECT_EQ(report(out.reply->error()), "could not setup the config interface: could not find the local interface");
  EXPECT_FALSE(out.config.has_value());
  // Scan lines contain "for sensors", so their absence shows that no scan was started, not merely
  // that none succeeded.
  EXPECT_TRUE(capture_.with_text("for sensors").empty());
  EXPECT_TRUE(capture_.with_text("Found sensor").empty());
}

TEST_F(SensorSetupInNamespaces, FindsTheSensorBehindTheOnlySuitableInterface) {
  const Outcome out = on_own_thread(behind_a_veth_pair);
  if (!out.skip.empty()) GTEST_SKIP() << out.skip;
  ASSERT_EQ(out.failure, "");
  ASSERT_TRUE(out.reply.has_value());
  ASSERT_TRUE(out.reply->ok()) << report(out.reply->error());
  ASSERT_TRUE(out.config.has_value());
  // Follows from the fake, which has a reply for the CMD request alone.
  EXPECT_TRUE(out.config->network_handler.uses_cmd());
  // The address of scan0, learned by the scan: the information given to the Sensor did not hold
  // it.
  EXPECT_EQ(out.config->network_handler.local_address, kScanner);
  EXPECT_EQ(out.config->network_handler.sensor_address, kSensorIp);
  std::vector<std::string> lines;
  // Drops the Sensor's general lines, which begin with "Sensor ", and keeps the order of the rest.
  for (const auto& r : capture_.records()) {
    if (r.target == "sensor" && r.level == log::Level::Info && !r.text.starts_with("Sensor ")) lines.push_back(r.text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Found sensor 123456 at 10.201.0.1",
                                             "Config interface of sensor 123456 is ready"}));
}

}  // namespace sensor_setup_netns_test
}  // namespace orvane::sensor
