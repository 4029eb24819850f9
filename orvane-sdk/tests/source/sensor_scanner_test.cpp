// The discovery child of network sources: the records it makes of discovery
// results, the scan each kind of source runs, periodic scans against a fake
// sensor on loopback, listeners through the source and the source manager,
// and the scanner's end with its source. Every scan is aimed at the fake.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "fake_sensor.hpp"
#include "orvane/logging/capture.hpp"
#include "orvane/source/network/network_source.hpp"
#include "orvane/source/network/scanner_target.hpp"
#include "orvane/source/network/sensor_scanner.hpp"
#include "orvane/source_manager/source_manager.hpp"
#include "replies.hpp"
#include "orvane/test/eventually.hpp"
#include "port_holder.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using sensor_config::Ipv4Addr;
using sensor_config::test::dump;
using sensor_config::test::FakeSensor;
using sensor_config::test::octets;
using sensor_config::test::res_for;
namespace sc = sensor_config::sensor_scan;

using test::eventually;

BasicSensorInfo record(std::uint64_t handle, std::uint32_t serial, Ipv4Addr iface, Ipv4Addr sensor,
                       std::uint16_t model, bool cmi_reply) {
  return BasicSensorInfo{handle, serial, iface.octets, sensor.octets, model,
                         cmi_reply ? sensor_origin::kCmi : sensor_origin::kCmd};
}

std::string describe(const BasicSensorInfo& r) {
  char handle[24];
  std::snprintf(handle, sizeof handle, "%016llx", static_cast<unsigned long long>(r.handle));
  return std::string(handle) + " #" + std::to_string(r.serial_number) + " " + Ipv4Addr(r.local_ip).to_string() +
         " " + Ipv4Addr(r.sensor_ip).to_string() + " m" + std::to_string(r.model) + " origin " +
         std::to_string(r.origin);
}

TEST(SensorScannerRecord, FromDiscoveryResults) {
  struct Case {
    std::uint32_t local_ip;
    sc::BasicSensorInfo found;
    BasicSensorInfo expected;
  };
  const Ipv4Addr iface(192, 168, 1, 100), sensor(192, 168, 1, 50);
  const Case cases[] = {
      // A unicast or multicast source puts its own address in the upper half.
      {0xC0A80164, {0xAAAAAAAA, 4242, 0xBBBBBBBB, iface, sensor, 33, 0},
       record(0xC0A80164C0A80132, 4242, iface, sensor, 33, true)},
      // A port-only source leaves it 0; a dump reply is not a reply to the information request.
      {0, {1, 7, 2, iface, sensor, 0xFFFF, 1}, record(0x00000000C0A80132, 7, iface, sensor, 0xFFFF, false)},
      // The interface that found the sensor is carried, whatever the source's address.
      {0x7F000001, {0, 0xFFFFFFFF, 0, Ipv4Addr(10, 0, 0, 1), Ipv4Addr(255, 1, 2, 3), 22, 0},
       record(0x7F000001FF010203, 0xFFFFFFFF, Ipv4Addr(10, 0, 0, 1), Ipv4Addr(255, 1, 2, 3), 22, true)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(to_basic_sensor_info(c.found, c.local_ip)), describe(c.expected));
    EXPECT_EQ(to_basic_sensor_info(c.found, c.local_ip), c.expected);
  }
}

TEST(SensorScannerDefinition, EachModeScansItsOwnInterfaceUnlessAimed) {
  struct Case {
    NetworkMode mode;
    std::optional<ScannerTarget> target;
    std::vector<Ipv4Addr> expected;  // empty: the machine's suitable interfaces
  };
  sc::ScanSettings aimed;
  aimed.group = Ipv4Addr(127, 0, 0, 1);
  aimed.cmi_port = 1;
  aimed.cmd_port = 2;
  aimed.time_out = 5ms;
  const Case cases[] = {
      {NetworkMode{NetworkMode::Kind::Unicast, 2368, 0xC0A80164, 0}, std::nullopt, {Ipv4Addr(192, 168, 1, 100)}},
      // The interface address of a multicast source, not its group.
      {NetworkMode{NetworkMode::Kind::Multicast, 2368, 0x0A000005, 0xEF010203}, std::nullopt,
       {Ipv4Addr(10, 0, 0, 5)}},
      {NetworkMode{NetworkMode::Kind::Port, 2368, 0, 0}, std::nullopt, {}},
      {NetworkMode{NetworkMode::Kind::Unicast, 2368, 0xC0A80164, 0}, ScannerTarget{aimed, std::nullopt},
       {Ipv4Addr(192, 168, 1, 100)}},
      {NetworkMode{NetworkMode::Kind::Port, 2368, 0, 0},
       ScannerTarget{aimed, std::vector<Ipv4Addr>{Ipv4Addr(127, 0, 0, 1), Ipv4Addr(127, 0, 0, 9)}},
       {Ipv4Addr(127, 0, 0, 1), Ipv4Addr(127, 0, 0, 9)}},
  };
  for (const auto& c : cases) {
    testing::set_scanner_target(c.target);
    const auto scan = make_source_scan(c.mode);
    testing::set_scanner_target(std::nullopt);
    std::vector<Ipv4Addr> got;
    for (const auto& entry : scan.interfaces()) got.push_back(entry.first);
    if (c.expected.empty()) {
      std::vector<Ipv4Addr> machine;
      const auto enumerated = sc::SensorScanBuilder{}.build();
      for (const auto& entry : enumerated.interfaces()) machine.push_back(entry.first);
      EXPECT_EQ(got, machine);
    } else {
      EXPECT_EQ(got, c.expected);
    }
    const auto& s = scan.settings();
    const sc::ScanSettings expected = c.target ? c.target->settings : sc::ScanSettings{};
    EXPECT_EQ(s.group, expected.group);
    EXPECT_EQ(s.cmi_port, expected.cmi_port);
    EXPECT_EQ(s.cmd_port, expected.cmd_port);
    EXPECT_EQ(s.time_out, expected.time_out);
  }
  // Production keeps the discovery's own target.
  EXPECT_EQ(sc::ScanSettings{}.group, Ipv4Addr(224, 168, 32, 32));
  EXPECT_EQ(sc::ScanSettings{}.cmi_port, 8811);
  EXPECT_EQ(sc::ScanSettings{}.cmd_port, 8809);
  EXPECT_EQ(sc::ScanSettings{}.time_out, 1s);
}

const Ipv4Addr kLocal(127, 0, 0, 1);
const Ipv4Addr kCmiSensor(127, 0, 0, 2);
const Ipv4Addr kDumpSensor(127, 0, 0, 3);
constexpr auto kScanTime = 50ms;

/// Two sensors: one answers the information request, the other with a dump.
std::unique_ptr<FakeSensor> two_sensors() {
  return std::make_unique<FakeSensor>(std::vector<sensor_config::test::Reply>{{kCmiSensor, res_for(1111, 33, kCmiSensor)}},
                                      std::vector<sensor_config::test::Reply>{
                                          {kDumpSensor, dump(34, 2222, octets(kDumpSensor))}});
}

/// The records a scan of the two sensors gives a source with this local address.
std::vector<std::string> expected_records(std::uint32_t local_ip) {
  const std::uint64_t upper = std::uint64_t{local_ip} << 32;
  return {describe(record(upper | kCmiSensor.to_u32(), 1111, kLocal, kCmiSensor, 33, true)),
          describe(record(upper | kDumpSensor.to_u32(), 2222, kLocal, kDumpSensor, 34, false))};
}

/// A listener's channel, read from the test thread.
struct Listener {
  std::optional<Recipient<BasicSensorInfo>> recipient;
  BoundedChannel<BasicSensorInfo>::Receiver reader;
  std::vector<std::string> seen;

  Listener() {
    auto [r, rx] = Recipient<BasicSensorInfo>::create();
    recipient.emplace(std::move(r));
    reader = std::move(rx);
  }
  void drain() {
    while (auto r = reader.try_recv()) seen.push_back(describe(*r));
  }
  std::size_t count(const std::string& text) const {
    return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), text));
  }
  /// Waits until each text has arrived at least `times` times.
  bool received_each(const std::vector<std::string>& texts, std::size_t times) {
    return eventually([&] {
      drain();
      return std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return count(t) >= times; });
    });
  }
  /// Waits until every other holder of the recipient has let it go.
  bool released() {
    recipient.reset();
    return eventually([&] {
      drain();
      return reader.ended();
    });
  }
};

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_filter("debug"); }
  void TearDown() override {
    testing::set_scanner_target(std::nullopt);
    testing::set_cron_delay(1s);
    log::set_filter("info");
  }

  void aim(const FakeSensor& fake, std::optional<std::vector<Ipv4Addr>> addresses = std::nullopt) {
    testing::set_scanner_target(ScannerTarget{fake.settings(kScanTime), std::move(addresses)});
  }

  /// A source on 127.0.0.1; port 0 lets the system choose one.
  static NetworkSourceConfig loopback(bool auto_scan, std::uint16_t port = 0) {
    NetworkSourceConfig config;
    config.port = port;
    config.ip = "127.0.0.1";
    config.auto_scan = auto_scan;
    return config;
  }

  Spawned<NetworkSource> start(const NetworkSourceConfig& config) {
    auto made = NetworkSource::make(config);
    EXPECT_TRUE(made.ok());
    auto guard = net_.enter();
    return NetworkSource::create("network", std::nullopt, [&](auto&) { return std::move(made); }).value();
  }

  static Result<void, SourceError> listen(const Address<NetworkSource>& source, const Recipient<BasicSensorInfo>& r,
                                          bool on = true) {
    if (on) return source.blocking_send(source::command::ListenBasicSensorInfo{r}).value().blocking_recv().value();
    return source.blocking_send(source::command::UnlistenBasicSensorInfo{r}).value().blocking_recv().value();
  }

  void stop(Spawned<NetworkSource>& source) {
    ASSERT_TRUE(source.address.blocking_do_send(Signal::Terminate).ok());
    EXPECT_TRUE(source.handle.wait().ok());
  }

  /// The scanner's own lines; discovery runs in its span.
  std::vector<std::string> scanner_lines(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& r : capture_.with_text(text)) {
      if (log::field_str(r, "Actor", "label") == "scanner") out.push_back(r.text);
    }
    return out;
  }

  /// The requests the fake has received, once it has taken every datagram
  /// sent to it so far: a marker on each of its ports queues behind them.
  static std::vector<sensor_config::test::Bytes> requests_so_far(const FakeSensor& fake) {
    const sensor_config::test::Bytes marker{'m', 'a', 'r', 'k'};
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    for (std::uint16_t port : {fake.cmi_port(), fake.cmd_port()}) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(0x7F000001);
      // The fake answers the markers too, to this socket, which nobody reads.
      EXPECT_EQ(::sendto(fd, marker.data(), marker.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 4);
    }
    std::vector<sensor_config::test::Bytes> got;
    EXPECT_TRUE(eventually([&] {
      got = fake.requests();
      return std::count(got.begin(), got.end(), marker) == 2;
    }));
    ::close(fd);
    std::erase(got, marker);
    return got;
  }

  log::CaptureSink capture_;
  Runtime net_{Runtime::Options{"network-source", 1}};
};

TEST_F(ScannerTest, PublishesEverySensorOfEveryScanUnderTheSourcesHandle) {
  struct Case {
    std::optional<std::string> ip;
    std::optional<std::vector<Ipv4Addr>> addresses;  // a port-only source is aimed at loopback too
    std::uint32_t local_ip;
  };
  const Case cases[] = {{"127.0.0.1", std::nullopt, 0x7F000001}, {std::nullopt, std::vector{kLocal}, 0}};
  for (const auto& c : cases) {
    auto fake = two_sensors();
    aim(*fake, c.addresses);
    testing::set_cron_delay(20ms);
    capture_.clear();
    NetworkSourceConfig config;
    config.port = 0;
    config.ip = c.ip;
    config.auto_scan = true;
    auto source = start(config);
    Listener listener;
    ASSERT_TRUE(listen(source.address, *listener.recipient).ok());
    // Every scan publishes both sensors again.
    EXPECT_TRUE(listener.received_each(expected_records(c.local_ip), 3));
    stop(source);
    // The scanner has ended with its source and let the listener go.
    EXPECT_EQ(scanner_lines("Actor scanner stopped").size(), 1u);
    EXPECT_TRUE(listener.released());
    for (const auto& seen : listener.seen) {
      EXPECT_TRUE(seen == expected_records(c.local_ip)[0] || seen == expected_records(c.local_ip)[1]) << seen;
    }

    // Scans follow one another: each starts only after the previous has ended.
    const std::string started = "Scan 127.0.0.1 for sensors";
    const std::string ended = started + ": stopped after 50ms";
    std::vector<std::string> order;
    for (const auto& line : scanner_lines(started)) {
      if (line == started || line == ended) order.push_back(line);
    }
    ASSERT_GE(order.size(), 6u);
    EXPECT_EQ(order.size() % 2, 0u);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i % 2 == 0 ? started : ended) << i;
  }
}

TEST_F(ScannerTest, WaitsForTheDelayBeforeTheNextScan) {
  auto fake = two_sensors();
  aim(*fake);
  testing::set_cron_delay(1h);
  auto source = start(loopback(true));
  ASSERT_TRUE(eventually([&] { return !scanner_lines("for sensors: stopped after").empty(); }));
  // The registration is read after the first scan; a scanner that did not wait
  // would have started another one before reading it.
  Listener listener;
  ASSERT_TRUE(listen(source.address, *listener.recipient).ok());
  stop(source);
  EXPECT_EQ(requests_so_far(*fake).size(), 2u);  // one information request, one dump request
  EXPECT_EQ(scanner_lines("Scan 127.0.0.1 for sensors: stopped after").size(), 1u);
  EXPECT_TRUE(listener.released());
  EXPECT_TRUE(listener.seen.empty());
}

TEST_F(ScannerTest, WithoutAutoScanTheScannerExistsButNeverScans) {
  auto fake = two_sensors();
  aim(*fake);
  testing::set_cron_delay(1ms);
  auto source = start(loopback(false));
  Listener listener;
  ASSERT_TRUE(listen(source.address, *listener.recipient).ok());
  ASSERT_TRUE(listen(source.address, *listener.recipient, false).ok());
  ASSERT_TRUE(listen(source.address, *listener.recipient).ok());
  stop(source);
  EXPECT_EQ(scanner_lines("Actor scanner created").size(), 1u);
  EXPECT_EQ(scanner_lines("Actor scanner stopped").size(), 1u);
  EXPECT_TRUE(requests_so_far(*fake).empty());
  EXPECT_TRUE(listener.released());
  EXPECT_TRUE(listener.seen.empty());
}

TEST_F(ScannerTest, AnUnregisteredListenerIsLetGoWhileOthersStillReceive) {
  auto fake = two_sensors();
  aim(*fake);
  testing::set_cron_delay(20ms);
  auto source = start(loopback(true));
  Listener stays, leaves;
  ASSERT_TRUE(listen(source.address, *stays.recipient).ok());
  ASSERT_TRUE(listen(source.address, *leaves.recipient).ok());
  const auto expected = expected_records(0x7F000001);
  ASSERT_TRUE(leaves.received_each(expected, 1));
  ASSERT_TRUE(listen(source.address, *leaves.recipient, false).ok());
  EXPECT_TRUE(leaves.released());
  stays.drain();
  const auto before = stays.seen.size();
  EXPECT_TRUE(eventually([&] {
    stays.drain();
    return stays.seen.size() >= before + 4;
  }));
  stop(source);
}

TEST_F(ScannerTest, StoppingDuringAScanEndsAfterThatScan) {
  auto fake = two_sensors();
  testing::set_scanner_target(ScannerTarget{fake->settings(300ms), std::nullopt});
  testing::set_cron_delay(1h);
  auto source = start(loopback(true));
  ASSERT_TRUE(eventually([&] { return fake->requests().size() == 2; }));
  stop(source);
  std::vector<std::string> order;
  for (const auto& r : capture_.records()) {
    if (r.text == "Scan 127.0.0.1 for sensors: stopped after 300ms" || r.text == "Actor scanner stopped") {
      order.push_back(r.text);
    } else if (r.text.starts_with("Network source ") && r.text.find(" is listening ") != std::string::npos) {
      order.push_back("listening");
    } else if (r.text.starts_with("Network source ") && r.text.ends_with(" is stopped")) {
      order.push_back("stopped");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"listening", "Scan 127.0.0.1 for sensors: stopped after 300ms",
                                             "Actor scanner stopped", "stopped"}));
}

TEST_F(ScannerTest, ASourceThatFailsBeforeRunningStopsItsScanner) {
  // The source cannot open its own socket on a held port.
  const test::PortHolder holder;
  ASSERT_NE(holder.port(), 0);

  for (bool auto_scan : {true, false}) {
    auto fake = two_sensors();
    aim(*fake);
    testing::set_cron_delay(20ms);
    capture_.clear();
    auto source = start(loopback(auto_scan, holder.port()));
    EXPECT_TRUE(source.handle.wait().ok());
    // The source has waited for its scanner's end: nothing can scan any more.
    EXPECT_EQ(scanner_lines("Actor scanner stopped").size(), 1u) << auto_scan;
    EXPECT_TRUE(capture_.with_text("Actor network started").empty());
    const auto sent = requests_so_far(*fake).size();
    EXPECT_EQ(sent, auto_scan ? 2u : 0u);
  }
}

TEST_F(ScannerTest, ListenersThroughTheSourceManagerBeforeAndAfterTheSourceExists) {
  auto fake = two_sensors();
  aim(*fake);
  testing::set_cron_delay(20ms);
  Runtime sdk{Runtime::Options{"sdk-test", 2}};
  std::optional<Spawned<SourceManager>> manager;
  {
    auto guard = sdk.enter();
    manager.emplace(SourceManager::run(SourceManager{}, "sources").value());
  }
  auto send = [&](auto command) {
    return manager->address.blocking_send(std::move(command)).value().blocking_recv().value();
  };
  Listener early, late;
  ASSERT_TRUE(send(source_manager::command::ListenBasicSensorInfo{*early.recipient}).ok());
  ASSERT_TRUE(send(source_manager::command::Update{
                       "[[source]]\ntype = \"network\"\nip = \"127.0.0.1\"\nport = 0\nauto_scan = true\n"})
                  .ok());
  ASSERT_TRUE(send(source_manager::command::ListenBasicSensorInfo{*late.recipient}).ok());
  const auto expected = expected_records(0x7F000001);
  EXPECT_TRUE(early.received_each(expected, 2));
  EXPECT_TRUE(late.received_each(expected, 2));

  ASSERT_TRUE(send(source_manager::command::UnlistenBasicSensorInfo{*late.recipient}).ok());
  EXPECT_TRUE(late.released());
  ASSERT_TRUE(manager->address.blocking_do_send(Signal::Terminate).ok());
  EXPECT_TRUE(manager->handle.wait().ok());
  // The manager, the source and its scanner are gone, and with them every holder.
  EXPECT_TRUE(early.released());
  EXPECT_EQ(scanner_lines("Actor scanner stopped").size(), 1u);
}

}  // namespace
}  // namespace orvane
