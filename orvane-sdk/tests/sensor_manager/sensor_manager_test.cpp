// The sensor manager with real Sensors, a parser manager made of channels and
// an injected clock: the outcomes of incoming sensor information, the
// removals that source events cause, look-ups, time-outs, the configuration
// update, a Reset of many sensors while the observer does not read, and the
// stop. Events are read in full once the manager has ended.
#include "orvane/sensor_manager/sensor_manager.hpp"

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "../sensor/fake_parser_manager.hpp"
#include "orvane/source/network/scanner_target.hpp"

namespace orvane {
// Named, not anonymous: the stand-in's types end up in coroutine frames of the
// library's templates.
namespace sensor_manager_test {

using namespace std::chrono_literals;
using test::Channel;
using sensor_config::Ipv4Addr;
using test::eventually;
namespace cmd = sensor_manager::command;

constexpr std::uint64_t kLive1 = 0x0A000001C0A80102ull;  // 10.0.0.1 -> 192.168.1.2
constexpr std::uint64_t kLive2 = 0x0A000001C0A80103ull;
/// A handle replayed by the file source `source`.
constexpr std::uint64_t replayed(std::uint64_t source, std::uint32_t ip) {
  return (source << 40) | 0xFF00000000ull | ip;
}

/// The parser manager's side of the manager's subscription: replies to
/// ListenSensorInfo, with a refusal when one is set.
class FakeSubscriptions : public Actor<FakeSubscriptions> {
 public:
  using Error = ParserManagerError;
  explicit FakeSubscriptions(bool refuse) : refuse_(refuse) {}
  Task<parser_manager::command::Reply> handle(parser_manager::command::ListenSensorInfo, Context<FakeSubscriptions>&) {
    if (refuse_) co_return err(ParserManagerError::send_message(box_error(MessageError("refused"))));
    co_return parser_manager::command::Reply();
  }

 private:
  bool refuse_;
};

/// A monotonic clock the test sets by hand.
struct FakeClock {
  const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_ns{0};
  void set(std::chrono::nanoseconds offset) { offset_ns = offset.count(); }
  std::chrono::steady_clock::time_point now() const { return base + std::chrono::nanoseconds(offset_ns.load()); }
};

packet::SharedSensorInfo info_of(std::uint64_t handle, std::uint32_t serial, std::uint16_t model) {
  auto info = std::make_shared<packet::SensorInfo>();
  info->handle = handle;
  info->info.serial_number = serial;
  info->info.model = model;
  return info;
}

/// "+handle" for SensorCreated, "-handle" for SensorDeleted.
std::string describe(const SensorManagerEvent& e) {
  if (auto* c = std::get_if<SensorManagerEvent::SensorCreated>(&e.event)) return "+" + std::to_string(c->handle);
  return "-" + std::to_string(std::get<SensorManagerEvent::SensorDeleted>(e.event).handle);
}
std::string plus(std::uint64_t h) { return "+" + std::to_string(h); }
std::string minus(std::uint64_t h) { return "-" + std::to_string(h); }

class SensorManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_filter("debug");
    // The periodic task runs once at the start and then only on a tick the test sends.
    testing::set_cron_delay(1h);
  }
  void TearDown() override {
    stop();
    testing::set_cron_delay(1s);
    log::set_filter("info");
  }

  void start(bool refuse_subscription = false) {
    auto guard = rt_.enter();
    subscriptions_.emplace(FakeSubscriptions::run(FakeSubscriptions(refuse_subscription), "subscriptions").value());
    auto link = parser_manager_.link();
    link.listen_sensor_info = subscriptions_->address.boxed<parser_manager::command::ListenSensorInfo>();
    // The manager holds the only sender, so the reader sees the end once it is gone.
    events_.emplace(8);
    auto observer = std::move(*events_->recipient);
    events_->recipient.reset();
    manager_.emplace(spawn_sensor_manager(link, *supervisor_.recipient, std::move(observer),
                                          [clock = clock_] { return clock->now(); })
                         .value());
  }
  void stop() {
    if (manager_ && !manager_->handle.is_finished()) {
      // A manager stuck for good is aborted, so that the test fails instead of hanging.
      if (!eventually([&] { return manager_->address.try_do_send(Signal::Terminate).ok(); })) {
        manager_->handle.abort();
      }
      (void)manager_->handle.wait();
    }
    if (subscriptions_ && !subscriptions_->handle.is_finished()) {
      (void)subscriptions_->address.blocking_do_send(Signal::Terminate);
      (void)subscriptions_->handle.wait();
    }
  }

  /// Posts a request, waiting for room (the Sensors' reports share the
  /// mailbox); nothing, and a failed test, when the mailbox stays full.
  template <class M>
  std::optional<ReplyReceiver<M>> request(M m) {
    std::optional<M> pending(std::move(m));
    std::optional<ReplyReceiver<M>> rx;
    EXPECT_TRUE(eventually([&] {
      auto sent = manager_->address.try_send(std::move(*pending));
      if (sent.ok()) {
        rx.emplace(std::move(sent).value());
        return true;
      }
      pending.emplace(std::move(sent.error().value()));
      return false;
    }));
    return rx;
  }
  /// The reply to `m`; nothing, and a failed test, when none comes.
  template <class M>
  std::optional<typename M::Reply> try_ask(M m) {
    auto rx = request(std::move(m));
    std::optional<typename M::Reply> reply;
    if (!rx) return reply;
    EXPECT_TRUE(eventually([&] {
      auto r = rx->try_recv();
      if (r && r->ok()) reply.emplace(std::move(*r).value());
      return reply.has_value();
    }));
    return reply;
  }
  template <class M>
  typename M::Reply ask(M m) {
    auto reply = try_ask(std::move(m));
    if (!reply) throw std::runtime_error("no reply");
    return std::move(*reply);
  }
  /// Posts without a reply; a failed test instead of a hang when the mailbox stays full.
  template <class M>
  void post(M m) {
    std::optional<M> pending(std::move(m));
    ASSERT_TRUE(eventually([&] {
      auto sent = manager_->address.try_do_send(std::move(*pending));
      if (sent.ok()) return true;
      pending.emplace(std::move(sent.error().value()));
      return false;
    }));
  }
  /// Posts an information record and waits until it is handled; the sensor count then.
  std::size_t sighted(std::uint64_t handle, std::uint32_t serial, std::uint16_t model = 25) {
    post(info_of(handle, serial, model));
    return ask(cmd::GetSensorCount{});
  }
  /// Runs the periodic task now and waits for it; the sensor count after it.
  std::size_t tick() {
    post(CronTick{true});
    return ask(cmd::GetSensorCount{});
  }
  /// Stops the manager and reads every event it published.
  std::vector<SensorManagerEvent> all_events() {
    stop();
    std::vector<SensorManagerEvent> out;
    EXPECT_TRUE(eventually([&] {
      while (auto e = events_->reader->try_recv()) out.push_back(std::move(*e));
      return events_->reader->ended();
    }));
    return out;
  }
  std::vector<std::string> described(const std::vector<SensorManagerEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(describe(e));
    return out;
  }
  std::size_t count(const std::string& text) const { return capture_.with_text(text).size(); }

  log::CaptureSink capture_;
  Runtime rt_{Runtime::Options{"sensor-manager-test", 2}};
  test::FakeParserManager parser_manager_;
  // As small as a busy Sdk's free room: nothing is read until the manager ends.
  std::optional<Channel<SensorManagerEvent>> events_;
  Channel<SupervisionEvent<SensorManager>> supervisor_{64};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::optional<Spawned<FakeSubscriptions>> subscriptions_;
  std::optional<Spawned<SensorManager>> manager_;
};

// ---- incoming sensor information ---------------------------------------------

TEST_F(SensorManagerTest, OutcomesOfIncomingSensorInformation) {
  struct Case {
    std::string name;
    std::uint64_t handle;
    std::uint32_t serial;
    std::uint16_t model;
    std::size_t after_second;
    std::size_t after_tick;  // 8 s after the first record, 4 s after the second
    std::vector<std::string> events;
    std::vector<std::string> lines;  // each written exactly once
  };
  const std::string empty = "Found sensor with empty sensor info, maybe it is not ready yet";
  const std::vector<Case> cases = {
      {"same handle and serial: refresh", kLive1, 100, 25, 1, 1, {plus(kLive1), minus(kLive1)},
       {"Found sensor 100, model Quon-B1"}},
      {"same handle, empty identity: no refresh", kLive1, 0, 0, 1, 0, {plus(kLive1), minus(kLive1)},
       {empty, "Sensor 100 is deleted because it has not been seen for 5.0 seconds"}},
      {"same handle, another sensor: replacement", kLive1, 200, 30, 1, 1,
       {plus(kLive1), minus(kLive1), plus(kLive1), minus(kLive1)},
       {"Found sensor 200, model Quon-B2", "Sensor 100 is deleted because a new sensor with the same handle is found"}},
      {"new handle: new sensor", kLive2, 300, 25, 2, 1,
       {plus(kLive1), plus(kLive2), minus(kLive1), minus(kLive2)}, {"Found sensor 300, model Quon-B1"}},
      {"new handle, empty identity: nothing", kLive2, 0, 0, 1, 0, {plus(kLive1), minus(kLive1)}, {empty}},
      {"new handle, serial 0 with a model: new sensor", kLive2, 0, 33, 2, 1,
       {plus(kLive1), plus(kLive2), minus(kLive1), minus(kLive2)}, {"Found sensor 0, model Zenth"}},
  };
  for (bool from_scanner : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (from_scanner ? " (discovery record)" : " (information record)"));
      capture_.clear();
      clock_->set(0s);
      start();
      ASSERT_EQ(sighted(kLive1, 100), 1u);
      clock_->set(4s);
      if (from_scanner) {
        BasicSensorInfo basic;
        basic.handle = c.handle;
        basic.serial_number = c.serial;
        basic.model = c.model;
        post(basic);
        EXPECT_EQ(ask(cmd::GetSensorCount{}), c.after_second);
      } else {
        EXPECT_EQ(sighted(c.handle, c.serial, c.model), c.after_second);
      }
      clock_->set(8s);
      EXPECT_EQ(tick(), c.after_tick);
      const auto events = all_events();
      EXPECT_EQ(described(events), c.events);
      for (const auto& line : c.lines) EXPECT_EQ(count(line), 1u) << line;
      if (c.name.find("replacement") != std::string::npos) {
        // The replacement is a new Sensor, labelled with the new serial number.
        const auto& first = std::get<SensorManagerEvent::SensorCreated>(events[0].event);
        const auto& second = std::get<SensorManagerEvent::SensorCreated>(events[2].event);
        EXPECT_NE(first.address.index(), second.address.index());
        EXPECT_EQ(test::lines_of(capture_, "sensor_200", "Actor sensor_200 created").size(), 1u);
      }
      manager_.reset();
      subscriptions_.reset();
    }
  }
}

TEST_F(SensorManagerTest, InformationRecordGivesTheSensorItsAddressesAndRecord) {
  const auto info = info_of(kLive1, 7, 25);
  const auto basic = basic_sensor_info_of(*info);
  EXPECT_EQ(basic.sensor_ip, (std::array<std::uint8_t, 4>{192, 168, 1, 2}));
  EXPECT_EQ(basic.local_ip, (std::array<std::uint8_t, 4>{10, 0, 0, 1}));
  EXPECT_EQ(basic.origin, sensor_origin::kNotDiscovered);
  const auto replay = basic_sensor_info_of(*info_of(replayed(3, 0xC0A80109), 7, 25));
  EXPECT_EQ(replay.sensor_ip, (std::array<std::uint8_t, 4>{192, 168, 1, 9}));
  EXPECT_EQ(replay.local_ip, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));

  start();
  post(info);
  // The Sensor answers with the very record that created it.
  auto answered = ask(cmd::GetSensorInfoByHandle{kLive1});
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(answered.value(), info);
}

// ---- removals with their source ----------------------------------------------

TEST_F(SensorManagerTest, SourceEventsRemoveTheirSensors) {
  const std::uint64_t from7 = replayed(7, 0xC0A80103);
  const std::uint64_t from9 = replayed(9, 0xC0A80104);
  auto network = make_mailbox<NetworkSource>(1).first;
  auto file = make_mailbox<FileSource>(1).first;
  struct Case {
    std::string name;
    SourceManagerEvent event;
    std::vector<std::uint64_t> removed;
  };
  const std::vector<Case> cases = {
      {"network source added", {SourceManagerEvent::SourceAdded{SourceAddress(network), 7}}, {}},
      {"file source added", {SourceManagerEvent::SourceAdded{SourceAddress(file), 11}}, {kLive1}},
      {"source 7 terminated", {SourceManagerEvent::SourceTerminated{7}}, {from7}},
      {"source 8 terminated", {SourceManagerEvent::SourceTerminated{8}}, {}},
      {"network source removed", {SourceManagerEvent::SourceTerminated{3}}, {}},
      {"source 7 updated", {SourceManagerEvent::SourceUpdated{7}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    start();
    sighted(kLive1, 1);
    sighted(from7, 2);
    ASSERT_EQ(sighted(from9, 3), 3u);
    post(c.event);
    auto handles = ask(cmd::GetSensorHandles{});
    EXPECT_EQ(handles.size(), 3u - c.removed.size());
    for (auto h : c.removed) EXPECT_EQ(std::count(handles.begin(), handles.end(), h), 0);
    // The removal events come right after the three creations.
    const auto events = described(all_events());
    ASSERT_GE(events.size(), 3u + c.removed.size());
    std::vector<std::string> removal(events.begin() + 3, events.begin() + 3 + static_cast<long>(c.removed.size()));
    std::vector<std::string> expected;
    for (auto h : c.removed) expected.push_back(minus(h));
    EXPECT_EQ(removal, expected);
    // Only the live sensor is set up, and without a sensor section it is skipped.
    EXPECT_EQ(count("Could not setup the config interface of sensor 1: skip because there is no "
                    "`sensor.config_defs` in sdk config"),
              1u);
    EXPECT_EQ(count("Could not setup the config interface"), 1u);
    manager_.reset();
    subscriptions_.reset();
  }
}

// ---- look-ups ---------------------------------------------------------------------

TEST_F(SensorManagerTest, LookUpsByHandleAndSerialNumber) {
  start();
  EXPECT_TRUE(ask(cmd::GetSensorHandles{}).empty());
  EXPECT_EQ(ask(cmd::GetSensorCount{}), 0u);
  const auto first = info_of(kLive1, 100, 25);
  const auto second = info_of(kLive2, 200, 33);
  post(first);
  post(second);
  auto handles = ask(cmd::GetSensorHandles{});
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(handles, (std::vector<std::uint64_t>{kLive1, kLive2}));

  auto by_serial = ask(cmd::GetSensorInfoBySerialNumber{200});
  ASSERT_TRUE(by_serial.ok());
  EXPECT_EQ(by_serial.value(), second);
  auto by_handle = ask(cmd::GetSensorInfoByHandle{kLive1});
  ASSERT_TRUE(by_handle.ok());
  EXPECT_EQ(by_handle.value(), first);

  auto missing_serial = ask(cmd::GetSensorInfoBySerialNumber{77});
  ASSERT_FALSE(missing_serial.ok());
  EXPECT_EQ(missing_serial.error().kind(), SensorManagerErrorKind::SensorSerialNumberNotFound);
  EXPECT_EQ(report(missing_serial.error()), "could not find a sensor with serial number 77");
  auto missing_info = ask(cmd::GetSensorInfoByHandle{5});
  ASSERT_FALSE(missing_info.ok());
  EXPECT_EQ(report(missing_info.error()), "could not find a sensor with handle 5");
  // Handles of 2^63 and above print unsigned.
  auto missing_sensor = ask(cmd::GetSensorByHandle{0xC0A8010100000001ull});
  ASSERT_FALSE(missing_sensor.ok());
  EXPECT_EQ(report(missing_sensor.error()), "could not find a sensor with handle 13882346955176148993");

  auto sensor = ask(cmd::GetSensorByHandle{kLive2});
  ASSERT_TRUE(sensor.ok());
  const auto events = all_events();
  ASSERT_EQ(events.size(), 4u);
  const auto& created = std::get<SensorManagerEvent::SensorCreated>(events[1].event);
  EXPECT_EQ(created.handle, kLive2);
  EXPECT_EQ(sensor.value().index(), created.address.index());
}

// ---- time-out ---------------------------------------------------------------------

TEST_F(SensorManagerTest, TimeOutOnTheInjectedClock) {
  struct Case {
    std::string name;
    std::optional<std::string> update;
    std::chrono::nanoseconds at;
    bool kept;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"5.0 s keeps", std::nullopt, 5000ms, true, ""},
      {"5.1 s drops", std::nullopt, 5100ms, false, "Sensor 100 is deleted because it has not been seen for 5.0 seconds"},
      {"the clock went back", std::nullopt, -1h, true, ""},
      {"configured 1.5 s", "[sensor]\ntimeout = 1.5\n", 1600ms, false,
       "Sensor 100 is deleted because it has not been seen for 1.5 seconds"},
      {"configured as an integer: 5.0", "[sensor]\ntimeout = 1\n", 4s, true, ""},
      {"configured negative: never", "[sensor]\ntimeout = -1.0\n", 24h * 365 * 100, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    clock_->set(0s);
    start();
    if (c.update) {
      ASSERT_TRUE(ask(cmd::Update{*c.update}).ok());
    }
    ASSERT_EQ(sighted(kLive1, 100), 1u);
    clock_->set(c.at);
    EXPECT_EQ(tick(), c.kept ? 1u : 0u);
    if (!c.line.empty()) {
      EXPECT_EQ(count(c.line), 1u);
    }
    const auto events = described(all_events());
    // Deleted either by the time-out or by the stop, once.
    EXPECT_EQ(events, (std::vector<std::string>{plus(kLive1), minus(kLive1)}));
    EXPECT_EQ(count("is deleted because it has not been seen"), c.kept ? 0u : 1u);
    manager_.reset();
    subscriptions_.reset();
  }
}

// A host may switch the process to a locale whose decimal separator is a
// comma; the time-out in the log keeps its point.
TEST_F(SensorManagerTest, TimeOutLineKeepsItsDecimalPointUnderAHostLocale) {
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  const auto comma_locale = [] {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      if (std::setlocale(LC_NUMERIC, name) != nullptr && std::localeconv()->decimal_point[0] == ',') return name;
    }
    return static_cast<const char*>(nullptr);
  };
  const char* comma = comma_locale();
  if (comma == nullptr) {
    // Not installed: compiled from the system's locale sources into a folder
    // of the test's own, which setlocale searches first through LOCPATH.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("sensor-manager-locale-" + std::to_string(::getpid()));
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (folder / "de_DE.UTF-8").string() + "' 2>/dev/null";
    std::filesystem::create_directories(folder);
    if (std::system(command.c_str()) == 0) {
      ::setenv("LOCPATH", folder.c_str(), 1);
      comma = comma_locale();
      ::unsetenv("LOCPATH");
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);  // the loaded locale stays mapped
  }
  if (comma == nullptr) {
    std::setlocale(LC_NUMERIC, before.c_str());
    GTEST_SKIP() << "no locale with a decimal comma is available";
  }
  clock_->set(0s);
  start();
  ASSERT_EQ(sighted(kLive1, 100), 1u);
  clock_->set(5100ms);
  EXPECT_EQ(tick(), 0u);
  stop();
  std::setlocale(LC_NUMERIC, before.c_str());
  std::string logged;
  for (const auto& r : capture_.with_text("is deleted")) logged += r.text + "\n";
  EXPECT_EQ(count("Sensor 100 is deleted because it has not been seen for 5.0 seconds"), 1u)
      << "locale " << comma << ", logged:\n" << logged;
}

// ---- configuration update -----------------------------------------------------

TEST_F(SensorManagerTest, UpdateRefusesTextsItCannotRead) {
  start();
  for (const char* text : {"[sensor", "sensor = 5\n", "config_defs = 'x'\n", "a = 0x8000000000000000\n"}) {
    SCOPED_TRACE(text);
    auto reply = ask(cmd::Update{text});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind(), SensorManagerErrorKind::ParseConfigFailed);
    EXPECT_EQ(reply.error().message(), "could not parse the config");
    EXPECT_NE(reply.error().cause(), nullptr);
  }
  EXPECT_TRUE(ask(cmd::Update{"[other]\nx = 1\n"}).ok());
}

TEST_F(SensorManagerTest, StoredFrameListenersReachNewSensors) {
  start();
  auto [frames, frames_rx] = Recipient<packet::SharedPoints>::create();
  EXPECT_TRUE(ask(cmd::ListenFrames{frames}).ok());
  EXPECT_TRUE(ask(cmd::SetFrameAggregationMode{sensor::FrameAggregationMode::with_period(5)}).ok());
  sighted(kLive1, 100);
  // The new Sensor registered the stored listener's frames with the parser
  // manager through its aggregator, once it had a frame listener.
  EXPECT_TRUE(eventually([&] { return !parser_manager_.listen_points.drain().empty(); }));
}

// A Sensor created after the mode was set aggregates in that mode: 128 batches
// of one parity close frames under a period of 5, none under the parity rule.
TEST_F(SensorManagerTest, NewSensorsAggregateInTheStoredMode) {
  start();
  auto created = Recipient<packet::SharedPoints>::create();
  auto& frames_rx = created.second;
  EXPECT_TRUE(ask(cmd::ListenFrames{created.first}).ok());
  EXPECT_TRUE(ask(cmd::SetFrameAggregationMode{sensor::FrameAggregationMode::with_period(5)}).ok());
  ASSERT_EQ(sighted(kLive1, 100), 1u);
  std::optional<parser_manager::command::ListenPoints> aggregator;
  ASSERT_TRUE(eventually([&] {
    auto asked = parser_manager_.listen_points.drain();
    if (!asked.empty()) aggregator.emplace(std::move(asked.front()));
    return aggregator.has_value();
  }));
  for (std::int64_t t = 1; t <= 128; ++t) {
    auto batch = std::make_shared<packet::Points>();
    batch->points.resize(1);
    batch->handle = kLive1;
    batch->timestamp = t;
    ASSERT_TRUE(aggregator->recipient.blocking_do_send(packet::SharedPoints(std::move(batch))).ok());
  }
  EXPECT_TRUE(eventually([&] { return frames_rx.len() > 0; })) << "the new Sensor did not get the stored mode";
}

// ---- set-up of new live sensors ----------------------------------------------------

/// A discovery record as a network source's scanner makes it.
BasicSensorInfo discovered(std::uint64_t handle, std::uint32_t serial, Ipv4Addr local, std::uint8_t origin) {
  BasicSensorInfo b;
  b.handle = handle;
  b.serial_number = serial;
  b.model = 25;
  b.local_ip = local.octets;
  b.sensor_ip = Ipv4Addr::from_u32(static_cast<std::uint32_t>(handle)).octets;
  b.origin = origin;
  return b;
}

// While a `sensor` section is stored, every new live sensor gets its set-up
// task; the discovery record reaches the Sensor as it came, so the set-up
// uses its interface and reply kind without a scan of its own. An update
// without a `sensor` table forgets the section.
TEST_F(SensorManagerTest, NewLiveSensorsAreSetUpWhileASectionIsStored) {
  // A set-up that has to find its interface asks on loopback only, where no
  // sensor answers: it fails after a short wait, and nothing leaves the host.
  struct LoopbackOnly {
    LoopbackOnly() {
      sensor_config::sensor_scan::ScanSettings quiet;
      quiet.group = Ipv4Addr(127, 0, 0, 1);
      quiet.cmi_port = 9;  // discard: nobody answers
      quiet.cmd_port = 9;
      quiet.time_out = 100ms;
      orvane::testing::set_scanner_target(ScannerTarget{quiet, std::vector<Ipv4Addr>{Ipv4Addr(127, 0, 0, 1)}});
    }
    ~LoopbackOnly() { orvane::testing::set_scanner_target(std::nullopt); }
  } loopback_only;
  start();
  ASSERT_TRUE(ask(cmd::Update{"[sensor.config_defs.mode]\noffset = 2\n"}).ok());
  const struct {
    BasicSensorInfo record;
    bool cmd;
  } cases[] = {
      // The local addresses differ from the ones the handles carry.
      {discovered(kLive1, 100, Ipv4Addr(127, 0, 0, 5), sensor_origin::kCmd), true},
      {discovered(kLive2, 200, Ipv4Addr(127, 0, 0, 6), sensor_origin::kCmi), false},
  };
  for (const auto& c : cases) {
    const std::string serial = std::to_string(c.record.serial_number);
    SCOPED_TRACE(serial);
    post(c.record);
    ASSERT_TRUE(eventually([&] { return count("Config interface of sensor " + serial + " is ready") == 1; }));
    auto sensor = ask(cmd::GetSensorByHandle{c.record.handle});
    ASSERT_TRUE(sensor.ok());
    auto made = sensor.value().blocking_send(sensor::GetConfigInterface{}).value().blocking_recv().value();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->network_handler.local_address, Ipv4Addr(c.record.local_ip));
    EXPECT_EQ(made->network_handler.sensor_address, Ipv4Addr(c.record.sensor_ip));
    EXPECT_EQ(made->network_handler.serial_number, c.record.serial_number);
    EXPECT_EQ(made->network_handler.uses_cmd(), c.cmd);
    EXPECT_EQ(made->config_map->size(), 1u);
  }
  // An information record has no interface yet: its set-up looks for one.
  sighted(0x0A000001C0A80104ull, 300);
  EXPECT_TRUE(eventually([&] {
    return count("Could not setup the config interface of sensor 300: could not setup the config interface: "
                 "could not find the local interface") == 1;
  })) << "no set-up, or another outcome";

  ASSERT_TRUE(ask(cmd::Update{"[other]\nx = 1\n"}).ok());
  post(discovered(0x0A000001C0A80105ull, 400, Ipv4Addr(127, 0, 0, 7), sensor_origin::kCmi));
  ASSERT_EQ(ask(cmd::GetSensorCount{}), 4u);
  EXPECT_EQ(count("Could not setup the config interface of sensor 400: skip because there is no "
                  "`sensor.config_defs` in sdk config"),
            1u);
  stop();
}

// ---- reports of the Sensors and commands that meet an ended one -----------------

/// The records whose whole text is `text`, at `level`.
std::size_t exact(const log::CaptureSink& capture, const std::string& text, log::Level level) {
  std::size_t n = 0;
  for (const auto& r : capture.with_text(text)) n += r.text == text && r.level == level ? 1 : 0;
  return n;
}

// A Sensor that ended stays in the table until it times out: commands that
// reach it fail with SendMessageError and change nothing, and later Sensors
// still get the stored mode and listeners.
TEST_F(SensorManagerTest, CommandsThatMeetAnEndedSensorFailAndChangeNothing) {
  start();
  auto [kept, kept_rx] = Recipient<packet::SharedPoints>::create();
  auto [refused, refused_rx] = Recipient<packet::SharedPoints>::create();
  ASSERT_TRUE(ask(cmd::ListenFrames{kept}).ok());
  ASSERT_TRUE(ask(cmd::SetFrameAggregationMode{sensor::FrameAggregationMode::with_period(5)}).ok());
  ASSERT_EQ(sighted(kLive1, 100), 1u);
  const auto ended = ask(cmd::GetSensorByHandle{kLive1}).value();
  const std::string id = std::to_string(ended.index());
  ASSERT_TRUE(ended.blocking_do_send(Signal::Terminate).ok());
  ASSERT_TRUE(eventually([&] { return exact(capture_, "Sensor " + id + " terminated", log::Level::Debug) == 1; }));
  ASSERT_EQ(ask(cmd::GetSensorCount{}), 1u);

  const auto failed = [](const auto& reply) {
    return !reply.ok() && reply.error().kind() == SensorManagerErrorKind::SendMessageError &&
           report(reply.error()).starts_with("could not send message: ");
  };
  EXPECT_TRUE(failed(ask(cmd::SetFrameAggregationMode{sensor::FrameAggregationMode::parity()})));
  EXPECT_TRUE(failed(ask(cmd::ListenFrames{refused})));
  EXPECT_TRUE(failed(ask(cmd::GetSensorInfoByHandle{kLive1})));
  EXPECT_TRUE(failed(ask(cmd::GetSensorInfoBySerialNumber{100})));
  EXPECT_TRUE(ask(cmd::GetSensorByHandle{kLive1}).ok());

  // A new Sensor gets the mode and the listener stored before the failures:
  // batches of one parity close frames under the period of 5 (the parity
  // rule would close none), and only the first listener gets them.
  (void)parser_manager_.listen_points.drain();
  ASSERT_EQ(sighted(kLive2, 200), 2u);
  std::optional<parser_manager::command::ListenPoints> aggregator;
  ASSERT_TRUE(eventually([&] {
    auto asked = parser_manager_.listen_points.drain();
    if (!asked.empty()) aggregator.emplace(std::move(asked.front()));
    return aggregator.has_value();
  }));
  for (std::int64_t t = 1; t <= 128; ++t) {
    auto batch = std::make_shared<packet::Points>();
    batch->points.resize(1);
    batch->handle = kLive2;
    batch->timestamp = t;
    ASSERT_TRUE(aggregator->recipient.blocking_do_send(packet::SharedPoints(std::move(batch))).ok());
  }
  // Every frame goes to all listeners before the next: by the second frame
  // of the kept one, a stored refused listener would hold the first.
  EXPECT_TRUE(eventually([&rx = kept_rx] { return rx.len() >= 2; })) << "the new Sensor lost the stored mode";
  EXPECT_EQ(refused_rx.len(), 0u) << "the refused listener was stored";
}

// The manager's lines about its Sensors' reports, each at its level.
TEST_F(SensorManagerTest, ReportsOfTheSensorsAreLogged) {
  using Ev = SupervisionEvent<sensor::Sensor>;
  start();
  ASSERT_EQ(sighted(kLive1, 100), 1u);
  const auto address = ask(cmd::GetSensorByHandle{kLive1}).value();
  const std::string id = std::to_string(address.index());
  post(Ev{Ev::Error{address, sensor::SensorError::image_organizor_not_supported()}});
  post(Ev{Ev::Terminated{address, sensor::SensorError::setup_sensor_config_failed(
                                      sensor::SetupSensorConfigError::unknown_sensor_model(99))}});
  post(Ev{Ev::Terminated{address, std::nullopt}});
  ASSERT_EQ(ask(cmd::GetSensorCount{}), 1u);
  EXPECT_EQ(exact(capture_, "Sensor " + id + " error: image organizor could only be used by Zenth model",
                  log::Level::Warn),
            1u);
  EXPECT_EQ(exact(capture_,
                  "Sensor " + id +
                      " terminated with error: could not setup the config interface: unknown sensor model: 99",
                  log::Level::Error),
            1u);
  EXPECT_EQ(exact(capture_, "Sensor " + id + " terminated", log::Level::Debug), 1u);
}

// ---- start and stop -------------------------------------------------------------

TEST_F(SensorManagerTest, RefusedSubscriptionEndsTheManager) {
  start(/*refuse_subscription=*/true);
  // The termination report travels through the supervisor's lane.
  std::optional<std::optional<SensorManagerError>> end;
  ASSERT_TRUE(eventually([&] {
    for (auto& ev : supervisor_.drain()) {
      if (auto* t = std::get_if<SupervisionEvent<SensorManager>::Terminated>(&ev.event)) end = t->error;
    }
    return end.has_value();
  }));
  ASSERT_TRUE(end->has_value());
  EXPECT_EQ(count("Actor sensors started"), 0u);
  const auto& error = **end;
  EXPECT_EQ(error.kind(), SensorManagerErrorKind::ConnectToParserFailed);
  EXPECT_EQ(report(error), "could not connect to the parser manager: could not send message: refused");
}

TEST_F(SensorManagerTest, ResetOfManySensorsWhileTheObserverWaits) {
  // 40 sensors give 80 events while the observer, like an Sdk awaiting the
  // manager's reply, reads none: the posts must neither block nor be lost.
  constexpr std::uint32_t kSensors = 40;
  start();
  for (std::uint32_t i = 0; i < kSensors; ++i) {
    ASSERT_NO_FATAL_FAILURE(post(info_of(replayed(5, 0xC0A80000 + i), 1000 + i, 25)));
  }
  const auto table_order = ask(cmd::GetSensorHandles{});
  ASSERT_EQ(table_order.size(), kSensors);
  auto rx_reset = request(cmd::Reset{});
  ASSERT_TRUE(rx_reset.has_value());
  // Requests queued behind the Reset, from another thread at the same time.
  std::vector<std::size_t> counts;
  std::thread asker([&] {
    for (int i = 0; i < 4; ++i) {
      if (auto n = try_ask(cmd::GetSensorCount{})) counts.push_back(*n);
    }
  });
  std::optional<Result<void, SensorManagerError>> reset;
  EXPECT_TRUE(eventually([&] {
    auto r = rx_reset->try_recv();
    if (r && r->ok()) reset.emplace(std::move(*r).value());
    return reset.has_value();
  }));
  asker.join();
  ASSERT_TRUE(reset.has_value());
  EXPECT_TRUE(reset->ok());
  EXPECT_EQ(ask(cmd::GetSensorCount{}), 0u);
  EXPECT_EQ(counts, (std::vector<std::size_t>(4, 0)));

  const auto events = all_events();
  ASSERT_EQ(events.size(), 2u * kSensors);
  std::vector<std::uint64_t> created;
  std::vector<std::uint64_t> deleted;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (auto* c = std::get_if<SensorManagerEvent::SensorCreated>(&events[i].event)) {
      EXPECT_LT(i, kSensors);
      created.push_back(c->handle);
    } else {
      EXPECT_GE(i, kSensors);
      deleted.push_back(std::get<SensorManagerEvent::SensorDeleted>(events[i].event).handle);
    }
  }
  // Deleted in the table's order, each sensor once.
  EXPECT_EQ(deleted, table_order);
  std::sort(created.begin(), created.end());
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(created, deleted);
}

TEST_F(SensorManagerTest, StopRemovesEverySensorAfterTheStoppedState) {
  start();
  sighted(kLive1, 100);
  sighted(kLive2, 200);
  const auto events = described(all_events());
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::string> deletions(events.begin() + 2, events.end());
  std::sort(deletions.begin(), deletions.end());
  std::vector<std::string> expected{minus(kLive1), minus(kLive2)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(deletions, expected);
  // Every Sensor ended before the manager did.
  EXPECT_EQ(count("Actor sensor_100 stopped"), 1u);
  EXPECT_EQ(count("Actor sensor_200 stopped"), 1u);
}

}  // namespace sensor_manager_test
}  // namespace orvane
