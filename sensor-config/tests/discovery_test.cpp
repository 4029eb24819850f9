// Discovery end to end against a fake sensor on loopback: the scan is aimed at
// the fake through its settings, so nothing leaves 127.0.0.0/8.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <orvane/logging/capture.hpp>
#include <orvane/runtime/runtime.hpp>
#include <orvane/runtime/time.hpp>
#include <orvane/sensor_config/sensor_scan/scan.hpp>

#include "fake_sensor.hpp"
#include "replies.hpp"

namespace orvane::sensor_config::sensor_scan {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Runs real scans against a FakeSensor thread on loopback and checks three outputs: the records in
// the InfoChannel, the captured log lines and the error that ends an interface's scan. A test
// either starts a scan on rt_ and reads a known number of records with take, or blocks on collect
// or run_interface when the scan ends by itself. The scan runs on the runtime's threads, so a
// check that something did not happen comes after a wait for a log line, a record or the end of
// the scan.
const Ipv4Addr kLocal(127, 0, 0, 1);
const Ipv4Addr kLocal2(127, 0, 0, 4);
const Ipv4Addr kSensorA(127, 0, 0, 2);
const Ipv4Addr kSensorB(127, 0, 0, 3);

/// Safety net for runs that should end by themselves well before it.
constexpr auto kPatience = 30s;

Bytes reversed(const Ipv4Addr& a) { return {a.octets[3], a.octets[2], a.octets[1], a.octets[0]}; }

SensorScan scan_of(std::vector<Ipv4Addr> addresses, ScanSettings settings) {
  SensorScanBuilder builder;
  builder.with_ip_addresses(addresses).with_settings(settings);
  return builder.build();
}

/// Every record until the channel ends.
Task<std::vector<BasicSensorInfo>> collect(SensorScan scan) {
  auto [tx, rx] = InfoChannel::create(8);
  // Moving the sender away leaves this coroutine without one, so the channel can end once the
  // scan's tasks are done with theirs.
  scan.scan(std::move(tx));
  std::vector<BasicSensorInfo> out;
  while (auto info = co_await rx.recv()) out.push_back(*info);
  co_return out;
}

/// scan_interface under a generous limit: it must end by itself.
Task<SensorScanError> run_interface(Ipv4Addr address, InfoChannel::Sender tx, ScanSettings settings) {
  // The result type has no value for running out of patience, so that case is thrown and fails the
  // test.
  auto outcome = co_await timeout(kPatience, scan_interface(address, std::move(tx), settings));
  if (!outcome.ok()) throw std::runtime_error("scan_interface did not end by itself");
  co_return std::move(outcome).value();
}

/// Starts a scan in the given span and hands back the receiving end.
Task<InfoChannel::Receiver> start_scan(SensorScan scan) {
  auto [tx, rx] = InfoChannel::create(8);
  // scan throws std::logic_error outside a runtime, so the call sits in a coroutine that start
  // spawns on rt_. It does not wait for the scan's tasks, which go on after the receiver is handed
  // back.
  scan.scan(std::move(tx));
  co_return std::move(rx);
}

// Scans whose replies must all be handled run with a time-out far beyond the
// test; the test waits for what it expects and ends the scan with the runtime.
class Discovery : public CapturedLog {
 protected:
  // Blocks the test thread until start_scan has returned, not until the scan has ended. The span
  // covers only the spawned coroutine; the scan must carry it on to its own tasks.
  InfoChannel::Receiver start(const SensorScan& scan, log::SpanRef span = nullptr) {
    auto started = rt_.spawn(start_scan(scan), std::move(span)).wait();
    if (!started.ok()) throw std::runtime_error("the scan did not start");
    return std::move(started).value();
  }

  // Blocks for each record and returns fewer than n only if the channel ends first, so a caller
  // that indexes the result checks its size before.
  static std::vector<BasicSensorInfo> take(InfoChannel::Receiver& rx, std::size_t n) {
    std::vector<BasicSensorInfo> out;
    while (out.size() < n) {
      auto info = rx.blocking_recv();
      if (!info) break;
      out.push_back(*info);
    }
    return out;
  }

  // Polls because log lines are written on the runtime's threads, at no fixed time relative to
  // what the test thread has already seen.
  bool eventually_logged(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!logged(text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // As a fixture member it outlives each test's fake and receiver, and it is destroyed before the
  // CapturedLog base, so the log capture is still there while scans are being stopped.
  Runtime rt_{Runtime::Options{.name = "scan-test", .worker_threads = 2}};
};

// Sensor A answers only @CMI and sensor B only @CMD. Each of the two interfaces sends both
// requests, which makes 2 x 2 = 4 records.
TEST_F(Discovery, EveryInterfaceReportsEverySensorInTheCallersSpan) {
  FakeSensor fake({{kSensorA, res_for(1001, 33, kSensorA)}}, {{kSensorB, dump(22, 1002, reversed(kSensorB))}});
  auto span = log::make_span(log::Level::Info, "actor", "Actor", {{"id", std::uint64_t{7}}, {"label", "scanner"}});
  auto rx = start(scan_of({kLocal, kLocal2}, fake.settings(kPatience)), span);
  auto got = take(rx, 4);

  // Kind 0 is a record from an @CMI reply, kind 1 one from an @CMD reply. Within a kind only the
  // addresses, serial number and model vary.
  auto expected = [](Ipv4Addr local, Ipv4Addr sensor, std::uint32_t serial, std::uint16_t model,
                     std::uint8_t kind) {
    return kind == 0 ? BasicSensorInfo{0xA0A0A0A0, serial, 0xC0C0C0C0, local, sensor, model, 0}
                     : BasicSensorInfo{1, serial, 0x0A0C0A0C, local, sensor, model, 1};
  };
  std::vector<BasicSensorInfo> want = {
      expected(kLocal, kSensorA, 1001, 33, 0), expected(kLocal, kSensorB, 1002, 22, 1),
      expected(kLocal2, kSensorA, 1001, 33, 0), expected(kLocal2, kSensorB, 1002, 22, 1)};
  // The interfaces are scanned side by side, so records arrive in no fixed order. The pair of
  // local and sensor address is unique among the four, which makes the sorted order definite.
  auto order = [](const BasicSensorInfo& a, const BasicSensorInfo& b) {
    return std::tie(a.local_address, a.sensor_address) < std::tie(b.local_address, b.sensor_address);
  };
  std::sort(got.begin(), got.end(), order);
  std::sort(want.begin(), want.end(), order);
  EXPECT_EQ(got, want);

  // The fake records a request before it answers it, so with all four records in hand the four
  // requests are listed too.
  const auto requests = fake.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), BasicSensorInfo::cmi()), 2);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), BasicSensorInfo::cmd()), 2);

  // A find is logged only after its record was sent, so take can return before the line exists.
  // The assertion also keeps the loop below from passing on an empty list.
  ASSERT_TRUE(eventually_logged("Scan 127.0.0.4 for sensors: found sensor with serial number 1002"));
  const auto lines = sink_.with_text("Scan 127.0.0.4 for sensors");
  for (const auto& line : lines) EXPECT_EQ(log::field_u64(line, "Actor", "id"), 7u) << line.text;
}

// One sensor answers both requests from the same address. The @CMI reply arrives first and becomes
// the record; the @CMD reply yields only a warning.
TEST_F(Discovery, OneRecordPerSensorAddress) {
  FakeSensor fake({{kSensorA, res_for(1001, 33, kSensorA)}}, {{kSensorA, dump(33, 1001, octets(kSensorA))}});
  auto rx = start(scan_of({kLocal}, fake.settings(kPatience)));
  const auto found = take(rx, 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].reply_kind, 0);
  // The warning shows that the second reply has been handled; without this wait the empty channel
  // would prove nothing.
  EXPECT_TRUE(eventually_logged("Scan 127.0.0.1 for sensors: warn: already received a response from 127.0.0.2"));
  EXPECT_FALSE(rx.try_recv().has_value());
}

// The first reply comes from A but names B inside and is rejected. The second is correct and must
// still count, so a sender may be marked as seen only once its reply is accepted.
TEST_F(Discovery, ARejectedReplyDoesNotMarkItsSender) {
  FakeSensor fake({{kSensorA, res_for(1001, 33, kSensorB)}, {kSensorA, res_for(1001, 33, kSensorA)}}, {});
  auto rx = start(scan_of({kLocal}, fake.settings(kPatience)));
  const auto found = take(rx, 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].sensor_address, kSensorA);
  // No wait is needed: the rejected datagram was handled before the one whose record has just been
  // taken.
  EXPECT_TRUE(logged("remote ip 127.0.0.2 in packet header does not match the src ip 127.0.0.3"));
}

// A short datagram after a longer one must not be read together with what the
// longer one left in the receive buffer.
TEST_F(Discovery, NoRecordFromStaleBytesOfAnEarlierReply) {
  Bytes header_only = res_reply({});
  // Offset 16 holds the segment count. It claims five segments although the datagram ends with the
  // header, so a parser that ignored the received length would find B's segments from the first
  // reply, matching this sender.
  put16(header_only, 16, 5);
  FakeSensor fake(
      {
          {kSensorA, res_for(1001, 33, kSensorB)},  // rejected: names B, leaves B's address behind
          {kSensorB, header_only},                  // count 5, no segments
          {kSensorB, ascii("@R")},                  // with the leftovers this would read "@RES"
      },
      {});
  auto rx = start(scan_of({kLocal}, fake.settings(kPatience)));
  // The last datagram has been handled once its line is there.
  EXPECT_TRUE(eventually_logged("Scan 127.0.0.1 for sensors: error: invalid response size"));
  EXPECT_TRUE(logged("Scan 127.0.0.1 for sensors: error: buffer is not large enough to hold the command"));
  EXPECT_FALSE(rx.try_recv().has_value());
}

// Fifteen junk datagrams and one good reply make exactly 16. Rejected datagrams count towards the
// limit even from a single sender, and the sixteenth is handled before the scan gives up.
TEST_F(Discovery, EndsAfterTheSixteenthDatagramWhichStillCounts) {
  std::vector<Reply> replies(15, Reply{kSensorA, ascii("junk")});
  replies.push_back({kSensorB, res_for(1002, 33, kSensorB)});
  FakeSensor fake(replies, {});
  auto [tx, rx] = InfoChannel::create(8);
  const auto error = rt_.block_on(run_interface(kLocal, std::move(tx), fake.settings(kPatience)));
  EXPECT_EQ(error, SensorScanError::Kind::TooManyResponses);
  EXPECT_EQ(error.message(), "received more than 16 responses on the same interface, which is not expected");
  // The scan is over by now, so its record is either in the channel already or lost; try_recv need
  // not wait.
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->serial_number, 1002u);
}

TEST_F(Discovery, AClosedChannelEndsTheInterfaceWithTheUndeliveredRecord) {
  FakeSensor fake({{kSensorA, res_for(1001, 33, kSensorA)}}, {});
  // The next line moves rx into a block that destroys it, so the channel is closed before the scan
  // sends anything.
  auto [tx, rx] = InfoChannel::create(8);
  { auto closed = std::move(rx); }
  const auto error = rt_.block_on(run_interface(kLocal, std::move(tx), fake.settings(kPatience)));
  EXPECT_EQ(error, SensorScanError::Kind::SendMessage);
  EXPECT_EQ(error.message(), "could not send message");
  ASSERT_TRUE(error.undelivered().has_value());
  EXPECT_EQ(error.undelivered()->serial_number, 1001u);
}

// SensorScan::scan returns no error to its caller, so the failed send shows only in the log.
TEST_F(Discovery, AScanWhoseCallerStoppedReadingLogsTheUndeliveredSensor) {
  FakeSensor fake({{kSensorA, res_for(1001, 33, kSensorA)}}, {});
  auto [tx, rx] = InfoChannel::create(8);
  { auto closed = std::move(rx); }
  {
    // Makes rt_ the current runtime of the test thread, so scan can be called here without a
    // coroutine.
    auto entered = rt_.enter();
    scan_of({kLocal}, fake.settings(kPatience)).scan(std::move(tx));
  }
  EXPECT_TRUE(eventually_logged("Scan 127.0.0.1 for sensors: error: could not send message"));
  EXPECT_FALSE(logged("found sensor"));
}

TEST_F(Discovery, AnAddressNoInterfaceHasEndsItsTaskWithIo) {
  FakeSensor fake({}, {});
  const Ipv4Addr foreign(192, 0, 2, 1);  // documentation range: never local here
  auto found = rt_.block_on(collect(scan_of({foreign}, fake.settings(kPatience))));
  EXPECT_TRUE(found.empty());
  // The search text includes the error part, so an ordinary start line for this address would not
  // be counted.
  const auto lines = sink_.with_text("Scan 192.0.2.1 for sensors: error: ");
  ASSERT_EQ(lines.size(), 1u);
  // The text is taken from the system at run time because its wording depends on the C library.
  EXPECT_EQ(lines[0].text, "Scan 192.0.2.1 for sensors: error: " +
                               std::system_category().message(EADDRNOTAVAIL));
  EXPECT_TRUE(fake.requests().empty());
}

// Silence is a normal end, not an error: two debug lines, one at the start and one at the
// time-out, and no record.
TEST_F(Discovery, ASilentNetworkEndsAtTheTimeOut) {
  FakeSensor fake({}, {});
  auto found = rt_.block_on(collect(scan_of({kLocal}, fake.settings(200ms))));
  EXPECT_TRUE(found.empty());
  // The channel ends only after the interface's last line.
  std::vector<std::string> lines;
  for (const auto& line : sink_.with_text("Scan 127.0.0.1 for sensors")) {
    EXPECT_EQ(line.level, log::Level::Debug) << line.text;
    EXPECT_EQ(line.target, "sensor_config::sensor_scan") << line.text;
    lines.push_back(line.text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Scan 127.0.0.1 for sensors",
                                             "Scan 127.0.0.1 for sensors: stopped after 200ms"}));
}

// With no interface there is no task to hold a sender, so collect returns without waiting for a
// time-out.
TEST_F(Discovery, NothingToScanEndsTheChannelAtOnce) {
  const auto scan = SensorScanBuilder{}.build_from({});
  ASSERT_TRUE(scan.interfaces().empty());
  EXPECT_TRUE(rt_.block_on(collect(scan)).empty());
}

// Three sensors answer into a channel with one slot. The scan must wait for the reader and drop
// nothing.
TEST_F(Discovery, WaitsForRoomWhenTheChannelIsFull) {
  const Ipv4Addr c(127, 0, 0, 5);
  FakeSensor fake({{kSensorA, res_for(1, 33, kSensorA)}, {kSensorB, res_for(2, 33, kSensorB)},
                   {c, res_for(3, 33, c)}},
                  {});
  auto [tx, rx] = InfoChannel::create(1);
  // This copy lets the test watch the free slots after tx is gone. It also keeps the channel open,
  // so the test reads exactly three records and does not wait for the end.
  const auto watch = tx;
  {
    auto entered = rt_.enter();
    scan_of({kLocal}, fake.settings(kPatience)).scan(std::move(tx));
  }
  // Read only once the first record has filled the channel.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (watch.free_slots() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::vector<std::uint32_t> serials;
  for (const auto& info : take(rx, 3)) serials.push_back(info.serial_number);
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<std::uint32_t>{1, 2, 3}));
}

// A plain TEST, so no runtime is current. The scan has no interfaces either, which shows that the
// throw does not depend on there being work to start.
TEST(SensorScanOutsideARuntime, IsAProgrammingError) {
  auto [tx, rx] = InfoChannel::create(8);
  EXPECT_THROW(SensorScanBuilder{}.build_from({}).scan(std::move(tx)), std::logic_error);
}

}  // namespace
}  // namespace orvane::sensor_config::sensor_scan
