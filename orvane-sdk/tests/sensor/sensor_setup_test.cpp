// The set-up of a Sensor's configuration interface: the discovery of its
// local interface against a fake sensor on loopback (through the discovery
// target seam, so nothing leaves 127.0.0.0/8), the loading of its definition
// files, the errors, and the exact log lines.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_parser_manager.hpp"
#include "fake_sensor.hpp"
#include "orvane/config/hostile_texts.hpp"
#include "orvane/config/toml.hpp"
#include "orvane/sensor/sensor.hpp"
#include "orvane/source/network/scanner_target.hpp"
#include "replies.hpp"

namespace orvane::sensor {
namespace sensor_setup_test {

using sensor_config::Ipv4Addr;
using sensor_config::test::dump;
using sensor_config::test::FakeSensor;
using sensor_config::test::Reply;
using sensor_config::test::res_for;
using test::eventually;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives one Sensor at a time through its set-up and checks the answer, the resulting interface
// and the log. A typical test aims the discovery at a FakeSensor, writes definition files into a
// temporary directory, starts the Sensor, sends Setup and then reads the interface back. The
// target has to be set before the Setup is sent, or the scan would look elsewhere. The log capture
// and the directory are shared by the cases of a looped test, so such loops clear the capture and
// renew the files themselves.
constexpr std::uint32_t kSerial = 123456;
const Ipv4Addr kLocal(127, 0, 0, 1);
const Ipv4Addr kSensorIp(127, 0, 0, 2);
const Ipv4Addr kOtherIp(127, 0, 0, 3);

// Two entries in different groups: fps at offset 8 is expected under "sys" and mode at offset 2
// under "unknown".
constexpr const char* kDefinitions = "[memory.fps]\noffset = 8\ntype = \"u16\"\n[mode]\noffset = 2\n";

// Describes the sensor under test. The default model 24 is the one whose definition file is
// kelmo_x90.toml; the origin decides whether a set-up has to scan.
BasicSensorInfo basic(std::uint8_t origin, Ipv4Addr local = Ipv4Addr(), std::uint16_t model = 24,
                      Ipv4Addr sensor = kSensorIp) {
  BasicSensorInfo b;
  // The local address fills the upper 32 bits and the sensor's the lower 32. The widening comes
  // before the shift, since shifting a 32-bit value by 32 is undefined.
  b.handle = (std::uint64_t{local.to_u32()} << 32) | sensor.to_u32();
  b.serial_number = kSerial;
  b.local_ip = local.octets;
  b.sensor_ip = sensor.octets;
  b.model = model;
  b.origin = origin;
  return b;
}

class SensorSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_filter("debug");
    // A writable array, because mkdtemp replaces the X characters in place.
    char name[] = "/tmp/orvane-setup-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  // Stops the Sensor first, so no set-up is still reading the directory or the target when they go
  // away.
  void TearDown() override {
    stop();
    orvane::testing::set_scanner_target(std::nullopt);
    log::set_filter("info");
    // Selects the overload that doesn't throw, so a failed clean-up can't end the test run.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Passes no information record, so files are named after info until a record arrives. A looped
  // test calls stop() before it starts the next Sensor.
  void start(BasicSensorInfo info) {
    // Makes the runtime current for the creation of the Sensor.
    auto guard = rt_.enter();
    sensor_.emplace(Sensor::create("sensor_" + std::to_string(info.serial_number), *supervisor_.recipient,
                                   [&](auto&) -> Result<Sensor, SensorError> {
                                     return Sensor(info, nullptr, parser_manager_.link());
                                   })
                        .value());
  }
  // May be called repeatedly and after the Sensor has ended by itself: a finished task gets no
  // Terminate. Otherwise it waits for the end, so log lines of one case can't slip into the next.
  void stop() {
    if (sensor_ && !sensor_->handle.is_finished()) {
      (void)sensor_->address.blocking_do_send(Signal::Terminate);
      (void)sensor_->handle.wait();
    }
    sensor_.reset();
  }
  /// Aims the set-up's discovery at `fake` on 127.0.0.1 only.
  static void aim(const FakeSensor& fake, std::chrono::milliseconds time_out) {
    orvane::testing::set_scanner_target(ScannerTarget{fake.settings(time_out), std::vector<Ipv4Addr>{kLocal}});
  }

  // Blocks until the set-up is answered. Failures of the messaging are unwrapped here, so the
  // returned error is the set-up's own. Tests that need the Sensor while a set-up is pending send
  // the command themselves and keep the receiver.
  Result<void, SensorError> setup(std::string text) {
    return sensor_->address.blocking_send(command::Setup{std::move(text)}).value().blocking_recv().value();
  }
  // Empty until a set-up has succeeded; a later failed one leaves the earlier interface in place.
  std::optional<sensor_config::SensorConfig> config() {
    return sensor_->address.blocking_send(GetConfigInterface{}).value().blocking_recv().value();
  }
  /// The sensor section naming a directory of definition files.
  static std::string in_directory(const std::string& directory) {
    // The TOML writer quotes the path, so no character in it can break the section's syntax.
    return "config_defs = " + config::format_toml_value(config::TomlValue(directory)) + "\n";
  }
  // Binary mode keeps the bytes as given, which the case with invalid UTF-8 relies on. The stream
  // is a temporary and closes at the end of the statement, so the file is complete before the next
  // set-up reads it.
  void write(const std::string& name, std::string_view text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  /// The set-up's own lines, in order, with their levels.
  std::vector<std::string> setup_lines() const {
    std::vector<std::string> out;
    // Keeps three kinds of line by their beginnings, so the Sensor's other messages don't disturb
    // exact comparisons. A level other than Info or Debug becomes "? " and thereby fails the
    // comparison.
    for (const auto& r : capture_.records()) {
      if (r.target != "sensor") continue;
      if (r.text.starts_with("Found sensor") || r.text.starts_with("Config interface") ||
          r.text.starts_with("Try to load")) {
        out.push_back(std::string(r.level == log::Level::Info ? "INFO " : r.level == log::Level::Debug ? "DEBUG " : "? ") +
                      r.text);
      }
    }
    return out;
  }
  /// The error the set-up wraps, after checking the wrapping.
  static const SetupSensorConfigError* setup_error(const Result<void, SensorError>& r) {
    // The returned pointer refers to an error held by r, so the caller must keep the result in a
    // variable as long as it uses the pointer. It is null when the set-up succeeded or wraps
    // another type, hence the null check in the tests.
    if (r.ok()) {
      ADD_FAILURE() << "the set-up succeeded";
      return nullptr;
    }
    EXPECT_EQ(r.error().kind(), SensorError::Kind::SetupSensorConfigFailed);
    // Goes by the real type of the wrapped error, since inner() hands it out as a general one.
    return dynamic_cast<const SetupSensorConfigError*>(r.error().inner().get());
  }

  fs::path dir_;
  // Collects lines across cases; a loop that compares lines has to clear it first.
  log::CaptureSink capture_;
  Runtime rt_{Runtime::Options{"setup-test", 2}};
  test::FakeParserManager parser_manager_;
  test::Channel<SupervisionEvent<Sensor>> supervisor_{64};
  // Declared last and therefore destroyed first, before the runtime and the channels it works
  // with.
  std::optional<Spawned<Sensor>> sensor_;
};

TEST_F(SensorSetup, DiscoversTheInterfaceOnceAndTheKindFromTheReply) {
  const struct {
    const char* name;
    BasicSensorInfo info;
    // What the fake sends for each of the two requests, as pairs of sender address and payload. An
    // empty list means silence.
    std::vector<Reply> on_cmi, on_cmd;
    bool cmd;
  } cases[] = {
      // Built from an information record: the local address of the handle is not trusted.
      {"res reply, not discovered", basic(sensor_origin::kNotDiscovered, Ipv4Addr(10, 0, 0, 1)),
       {{kSensorIp, res_for(kSerial, 24, kSensorIp)}}, {}, false},
      {"dump reply, local interface unknown", basic(sensor_origin::kCmi), {},
       // This model stores its address in reverse order.
       {{kSensorIp, dump(24, kSerial, {2, 0, 0, 127})}}, true},
      // Only the address is compared: another sensor first, and another serial number.
      {"another sensor answers first", basic(sensor_origin::kNotDiscovered),
       {{kOtherIp, res_for(kSerial, 24, kOtherIp)}}, {{kSensorIp, dump(24, 777, {2, 0, 0, 127})}}, true},
  };
  write("123456.toml", kDefinitions);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    // New for each case, so its request count starts at zero.
    FakeSensor fake(c.on_cmi, c.on_cmd);
    // Far longer than a match takes: the scan is meant to end on the reply and not on its
    // time-out.
    aim(fake, 30s);
    start(c.info);
    ASSERT_TRUE(setup(in_directory(dir_.string())).ok());
    auto made = config();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->network_handler.uses_cmd(), c.cmd);
    EXPECT_EQ(made->network_handler.local_address, kLocal);
    EXPECT_EQ(made->network_handler.sensor_address, kSensorIp);
    // Stays the Sensor's own number even where the reply carried 777.
    EXPECT_EQ(made->network_handler.serial_number, kSerial);
    EXPECT_EQ(made->network_handler.size_limit, 1440u);
    EXPECT_EQ(made->network_handler.transport_option_1, 3u);
    EXPECT_EQ(made->network_handler.transport_option_2, 4000u);
    EXPECT_EQ(made->network_handler.transport_flag, 1);
    EXPECT_EQ(made->config_map->size(), 2u);
    EXPECT_EQ(*made->group_offsets, (sensor_config::GroupOffsets{{"sys", 8}, {"unknown", 2}}));
    EXPECT_EQ(setup_lines(), (std::vector<std::string>{
                                 "INFO Found sensor 123456 at 127.0.0.1",
                                 "DEBUG Try to load config definitions from " + (dir_ / "123456.toml").string(),
                                 "INFO Config interface of sensor 123456 is ready"}));

    // A second set-up builds a new interface without scanning again.
    const auto requests = fake.requests().size();
    // One entry instead of two: a map of size 1 proves that the file was read again and the old
    // map not reused.
    write("123456.toml", "[only]\n");
    ASSERT_TRUE(setup(in_directory(dir_.string())).ok());
    auto again = config();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->config_map->size(), 1u);
    // The kind found by the first discovery is remembered along with the local address.
    EXPECT_EQ(again->network_handler.uses_cmd(), c.cmd);
    EXPECT_EQ(fake.requests().size(), requests);
    // Restores the file for the next case, since it is written only once before the loop.
    write("123456.toml", kDefinitions);
    stop();
  }
}

TEST_F(SensorSetup, ADiscoveredSensorIsNeverScanned) {
  const struct {
    std::uint8_t origin;
    bool cmd;
  } cases[] = {{sensor_origin::kCmd, true}, {sensor_origin::kCmi, false}};
  // Would answer CMI if asked, so a wrongly started scan shows up as a request, and in the kCmd
  // case also as the wrong kind of interface.
  FakeSensor fake({{kSensorIp, res_for(kSerial, 24, kSensorIp)}}, {});
  aim(fake, 30s);
  write("123456.toml", kDefinitions);
  for (const auto& c : cases) {
    capture_.clear();
    start(basic(c.origin, Ipv4Addr(10, 1, 2, 3)));
    ASSERT_TRUE(setup(in_directory(dir_.string())).ok());
    const auto made = config();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->network_handler.uses_cmd(), c.cmd);
    EXPECT_EQ(made->network_handler.local_address, Ipv4Addr(10, 1, 2, 3));
    EXPECT_EQ(setup_lines().front(), "INFO Found sensor 123456 at 10.1.2.3");
    stop();
  }
  // After the loop, so it covers both origins.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(SensorSetup, ASensorThatDoesNotAnswerIsNotFound) {
  // Silent, or only another address answers: the scan ends at its time-out.
  for (const auto& replies : {std::vector<Reply>{}, std::vector<Reply>{{kOtherIp, res_for(kSerial, 24, kOtherIp)}}}) {
    capture_.clear();
    FakeSensor fake(replies, {});
    // Short, because both cases have to wait for the whole time-out.
    aim(fake, 200ms);
    write("123456.toml", kDefinitions);
    start(basic(sensor_origin::kNotDiscovered));
    const auto result = setup(in_directory(dir_.string()));
    const auto* e = setup_error(result);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), SetupSensorConfigError::Kind::LocalInterfaceNotFound);
    EXPECT_EQ(report(result.error()), "could not setup the config interface: could not find the local interface");
    // The definition file exists, yet no attempt to load it is logged: the discovery comes first
    // and its failure ends the set-up.
    EXPECT_TRUE(setup_lines().empty());
    EXPECT_FALSE(config().has_value());
    // Shows that the error comes from a scan without a match and not from a scan that never ran.
    EXPECT_FALSE(fake.requests().empty());
    stop();
  }
}

// The serial-number file wins, and the model is looked up only when that file is absent. In the
// first case the model file holds "x", which would fail if it were read. With model 0 the
// serial-number path is still logged before the unknown model is reported. A serial-number file
// that exists but can't be used is an error and doesn't fall back to the model file.
TEST_F(SensorSetup, DefinitionFilesBySerialNumberThenByModel) {
  const std::string dir = dir_.string();
  const std::string by_serial = "DEBUG Try to load config definitions from " + dir + "/123456.toml";
  const std::string by_model = "DEBUG Try to load config definitions from " + dir + "/kelmo_x90.toml";
  // A directory under the file name of model 22. It stays for the whole test, and only the case
  // with that model runs into it.
  fs::create_directory(dir_ / "not_a_file.toml");
  const struct {
    const char* name;
    // File names and contents for this case alone.
    std::vector<std::pair<std::string, std::string>> files;
    std::uint16_t model;
    std::string text;
    // Empty when the set-up has to succeed.
    std::optional<SetupSensorConfigError::Kind> error;
    std::vector<std::string> lines;  // after "Found sensor"
  } cases[] = {
      {"serial-number file", {{"123456.toml", kDefinitions}, {"kelmo_x90.toml", "x"}}, 24, in_directory(dir),
       std::nullopt, {by_serial, "INFO Config interface of sensor 123456 is ready"}},
      {"model file", {{"kelmo_x90.toml", kDefinitions}}, 24, in_directory(dir), std::nullopt,
       {by_serial, by_model, "INFO Config interface of sensor 123456 is ready"}},
      {"trailing separator", {{"kelmo_x90.toml", kDefinitions}}, 24, in_directory(dir + "/"), std::nullopt,
       {by_serial, by_model, "INFO Config interface of sensor 123456 is ready"}},
      {"Zenth-B2 file", {{"zenth_b2.toml", kDefinitions}}, 34, in_directory(dir), std::nullopt,
       {by_serial, "DEBUG Try to load config definitions from " + dir + "/zenth_b2.toml",
        "INFO Config interface of sensor 123456 is ready"}},
      {"neither file", {}, 24, in_directory(dir), SetupSensorConfigError::Kind::MissingConfigDef,
       {by_serial, by_model}},
      // A directory is no file.
      {"directory named like the file", {}, 22, in_directory(dir), SetupSensorConfigError::Kind::MissingConfigDef,
       {by_serial, "DEBUG Try to load config definitions from " + dir + "/wulk_90.toml"}},
      {"unknown model despite a model file", {{"kelmo_x90.toml", kDefinitions}}, 0, in_directory(dir),
       SetupSensorConfigError::Kind::UnknownSensorModel, {by_serial}},
      {"serial-number file not UTF-8", {{"123456.toml", "[a]\nname = '\xff'\n"}, {"kelmo_x90.toml", kDefinitions}},
       24, in_directory(dir), SetupSensorConfigError::Kind::ReadConfigFailed, {by_serial}},
      {"embedded definitions", {}, 24, "[config_defs]\n[config_defs.memory.fps]\noffset = 8\n", std::nullopt,
       {"INFO Config interface of sensor 123456 is ready"}},
      {"config_defs an integer", {}, 24, "config_defs = 5\n", SetupSensorConfigError::Kind::MissingConfigDef, {}},
      {"no config_defs", {}, 24, "timeout = 5\n", SetupSensorConfigError::Kind::MissingConfigDef, {}},
      {"not TOML", {}, 24, "config_defs = [\n", SetupSensorConfigError::Kind::ParseConfigFailed, {}},
      {"definitions refused", {{"123456.toml", "[a]\nfoo = 1\n"}}, 24, in_directory(dir),
       SetupSensorConfigError::Kind::SensorConfigError, {by_serial}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote. Removing a file that doesn't exist is no error.
    for (const char* name : {"123456.toml", "kelmo_x90.toml", "zenth_b2.toml"}) fs::remove(dir_ / name);
    for (const auto& [name, text] : c.files) write(name, text);
    capture_.clear();
    // With origin kCmi and a known local address there is no scan, so the cases need no fake
    // sensor.
    start(basic(sensor_origin::kCmi, kLocal, c.model));
    const auto result = setup(c.text);
    if (c.error) {
      const auto* e = setup_error(result);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->kind(), *c.error);
      // The Sensor is new in each case, so a failed set-up must leave it without any interface.
      EXPECT_FALSE(config().has_value());
    } else {
      EXPECT_TRUE(result.ok()) << report(result.error());
      EXPECT_TRUE(config().has_value());
    }
    auto lines = setup_lines();
    // Ends the test here if there are no lines, as front() and begin() below need at least one.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "INFO Found sensor 123456 at 127.0.0.1");
    // The first line is common to all cases; the tables list what follows it.
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines);
    stop();
  }
}

// Files are named after the latest information record of the sensor; the
// log names the serial number the Sensor was created with.
TEST_F(SensorSetup, FilesFollowTheLatestInformationRecord) {
  // The Sensor starts with serial number 123456 and model 24, and the record then changes both.
  // With 654321 and model 25 the set-up looks for 654321.toml, doesn't find it and takes
  // quon_b1.toml.
  start(basic(sensor_origin::kCmi, kLocal));
  auto record = std::make_shared<packet::SensorInfo>();
  // The handle has to match the Sensor's, or the record would be ignored like the next one.
  record->handle = basic(sensor_origin::kCmi, kLocal).handle;
  record->info.serial_number = 654321;
  record->info.model = 25;
  // A copy, so that it differs in handle and serial number and the first record stays unchanged.
  // Were it accepted, the log would name 111.toml.
  auto other = std::make_shared<packet::SensorInfo>(*record);
  other->handle += 1;  // another sensor's record changes nothing
  other->info.serial_number = 111;
  // Both records are sent before the Setup, which therefore finds them already taken.
  ASSERT_TRUE(sensor_->address.blocking_do_send(packet::SharedSensorInfo(record)).ok());
  ASSERT_TRUE(sensor_->address.blocking_do_send(packet::SharedSensorInfo(other)).ok());
  write("quon_b1.toml", kDefinitions);
  ASSERT_TRUE(setup(in_directory(dir_.string())).ok());
  EXPECT_EQ(setup_lines(), (std::vector<std::string>{
                               "INFO Found sensor 123456 at 127.0.0.1",
                               "DEBUG Try to load config definitions from " + (dir_ / "654321.toml").string(),
                               "DEBUG Try to load config definitions from " + (dir_ / "quon_b1.toml").string(),
                               "INFO Config interface of sensor 123456 is ready"}));
  // The interface keeps the number of the creation, although the files went by the record's.
  EXPECT_EQ(config()->network_handler.serial_number, kSerial);
}

// Model 99 is unknown, which does no harm while the serial-number file exists: the first text gets
// as far as the unknown field foo. The second names a directory that doesn't exist, so the model
// is needed and its error appears.
TEST_F(SensorSetup, ErrorReports) {
  write("123456.toml", "[a]\noffset = 1\nfoo = 2\n");
  start(basic(sensor_origin::kCmi, kLocal, 99));
  const struct {
    std::string text;
    std::string report;
  } cases[] = {
      {in_directory(dir_.string()),
       "could not setup the config interface: unknown fields in config entry 'a': foo"},
      {in_directory((dir_ / "elsewhere").string()), "could not setup the config interface: unknown sensor model: 99"},
      {"config_defs = 5\n", "could not setup the config interface: could not find the proper config definition file"},
  };
  // One Sensor serves all texts, so a refused set-up must not keep the next one from being judged
  // by itself.
  for (const auto& c : cases) {
    const auto result = setup(c.text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(report(result.error()), c.report);
  }
  const auto e = setup("config_defs = [\n");
  ASSERT_FALSE(e.ok());
  // Compares just the beginning, because the parser's own wording follows.
  EXPECT_TRUE(report(e.error()).starts_with("could not setup the config interface: could not parse the config: "))
      << report(e.error());
}

TEST_F(SensorSetup, HostileSectionTextsAreRefusedByTheOneEntryPoint) {
  start(basic(sensor_origin::kCmi, kLocal));
  // The reason and the position are compared, so a text refused for another cause or at another
  // place fails too.
  for (const auto& h : config::testing::hostile_texts()) {
    SCOPED_TRACE(h.name);
    const auto result = setup(h.text);
    const auto* e = setup_error(result);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), SetupSensorConfigError::Kind::ParseConfigFailed);
    const auto* cause = dynamic_cast<const ConfigParseError*>(e->inner().get());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->reason(), h.reason);
    ASSERT_TRUE(cause->position().has_value());
    EXPECT_EQ(cause->position()->line, h.line);
    EXPECT_EQ(cause->position()->column, h.column);
  }
  // Embedded definitions are refused the same way when they hold what the
  // reader refuses: the text handed on is written by our own writer.
  const auto refused = setup("[config_defs.a]\nmask = -1\n");
  const auto* e = setup_error(refused);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind(), SetupSensorConfigError::Kind::SensorConfigError);
  // Stops before the line number, which refers to the rewritten text and not to the one sent.
  EXPECT_TRUE(report(refused.error()).starts_with(
      "could not setup the config interface: invalid value: integer `-1`, expected u64 at line "))
      << report(refused.error());
}

TEST_F(SensorSetup, AFailedSetupKeepsTheEarlierInterface) {
  write("123456.toml", kDefinitions);
  start(basic(sensor_origin::kCmd, kLocal));
  ASSERT_TRUE(setup(in_directory(dir_.string())).ok());
  const auto first = config();
  ASSERT_TRUE(first.has_value());
  // Well-formed, but a mask on an f32 entry is refused, so the second set-up fails only after the
  // file has been found and read.
  write("123456.toml", "[m]\ntype = 'f32'\nmask = 1\n");
  const auto refused = setup(in_directory(dir_.string()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(report(refused.error()),
            "could not setup the config interface: only config with u8, u16, u32 and u64 type can have a mask");
  const auto kept = config();
  ASSERT_TRUE(kept.has_value());
  // config_map is a pointer, so equality means the very same map and not just an equal one.
  EXPECT_EQ(kept->config_map, first->config_map);
}

// The word gets no special treatment: it becomes a relative path under the working directory, and
// with no such files there both attempts miss.
TEST_F(SensorSetup, TheEmbeddedWordIsADirectory) {
  start(basic(sensor_origin::kCmi, kLocal));
  const auto result = setup("config_defs = \"embedded\"\n");
  const auto* e = setup_error(result);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind(), SetupSensorConfigError::Kind::MissingConfigDef);
  EXPECT_EQ(setup_lines(), (std::vector<std::string>{"INFO Found sensor 123456 at 127.0.0.1",
                                                     "DEBUG Try to load config definitions from embedded/123456.toml",
                                                     "DEBUG Try to load config definitions from embedded/kelmo_x90.toml"}));
}

TEST_F(SensorSetup, AnOversizedDefinitionFileIsNotRead) {
  {
    // Creates the empty file, since resize_file needs an existing one.
    std::ofstream(dir_ / "123456.toml") << "";
  }
  // The limit is 64 << 20 = 67108864 bytes, so one byte more is the smallest size that is refused.
  fs::resize_file(dir_ / "123456.toml", (64u << 20) + 1);  // sparse: nothing written
  start(basic(sensor_origin::kCmi, kLocal));
  const auto result = setup(in_directory(dir_.string()));
  const auto* e = setup_error(result);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind(), SetupSensorConfigError::Kind::ReadConfigFailed);
  EXPECT_EQ(report(result.error()),
            "could not setup the config interface: could not read the config file: the file is larger than 67108864 "
            "bytes");
}

// The discovery runs beside the Sensor's task: while the sensor has not
// answered yet, the Sensor takes its records, answers queries and carries out
// commands. The set-up is answered once the scan has found the sensor, and it
// names its files after the record the Sensor held when the set-up came.
TEST_F(SensorSetup, TheMailboxIsServedWhileTheDiscoveryWaits) {
  FakeSensor fake({{kSensorIp, res_for(kSerial, 24, kSensorIp)}}, {});
  // Requests still arrive and are counted, but the answer waits for release(), which keeps the
  // discovery open for as long as the test needs.
  fake.hold();
  // Has to outlast all steps made while the answer is held; at the time-out the set-up would fail
  // with LocalInterfaceNotFound.
  aim(fake, 20s);
  write("123456.toml", kDefinitions);
  start(basic(sensor_origin::kNotDiscovered));
  // Keeps the receiver instead of waiting for the answer, which can't come before release().
  auto set_up = sensor_->address.blocking_send(command::Setup{in_directory(dir_.string())}).value();
  // A request at the fake proves that the discovery is under way, so everything below happens
  // during it.
  ASSERT_TRUE(eventually([&] { return !fake.requests().empty(); }));

  auto record = std::make_shared<packet::SensorInfo>();
  record->handle = basic(sensor_origin::kNotDiscovered).handle;
  record->info.serial_number = 654321;
  record->info.model = 25;
  ASSERT_TRUE(sensor_->address.blocking_do_send(packet::SharedSensorInfo(record)).ok());
  const auto info = sensor_->address.blocking_send(command::GetSensorInfo{}).value().blocking_recv().value();
  // The new serial number shows that the record was taken during the discovery, and not only that
  // the query was answered.
  EXPECT_EQ(info->info.serial_number, 654321u);
  command::SetFrameAggregationMode mode{FrameAggregationMode::parity()};
  EXPECT_TRUE(sensor_->address.blocking_send(std::move(mode)).value().blocking_recv().ok());
  EXPECT_FALSE(config().has_value());
  ASSERT_FALSE(set_up.try_recv().has_value()) << "the set-up was answered while the sensor's answer was held";

  fake.release();
  const auto result = set_up.blocking_recv().value();
  EXPECT_TRUE(result.ok()) << report(result.error());
  EXPECT_TRUE(config().has_value());
  // The file is 123456.toml although the Sensor has held 654321 since before the release.
  EXPECT_EQ(setup_lines(), (std::vector<std::string>{
                               "INFO Found sensor 123456 at 127.0.0.1",
                               "DEBUG Try to load config definitions from " + (dir_ / "123456.toml").string(),
                               "INFO Config interface of sensor 123456 is ready"}));
}

// Set-ups that come while the discovery waits follow it in their order,
// without a scan of their own; a stop that comes meanwhile lets all of them
// finish first, and a set-up whose requester has gone is never carried out.
TEST_F(SensorSetup, SetupsAndAStopBehindTheDiscoveryKeepTheirOrder) {
  FakeSensor fake({{kSensorIp, res_for(kSerial, 24, kSensorIp)}}, {});
  fake.hold();
  aim(fake, 20s);
  write("123456.toml", kDefinitions);
  start(basic(sensor_origin::kNotDiscovered));
  auto first = sensor_->address.blocking_send(command::Setup{in_directory(dir_.string())}).value();
  ASSERT_TRUE(eventually([&] { return !fake.requests().empty(); }));
  {
    // The receiver dies at the end of this block, which makes the requester gone. The directory
    // name differs from the others, so carrying this set-up out would leave its path in the log.
    auto abandoned = sensor_->address.blocking_send(command::Setup{in_directory((dir_ / "gone").string())}).value();
  }
  // Fails by its content, which shows that an error in the queue doesn't stop the set-up behind
  // it.
  auto second = sensor_->address.blocking_send(command::Setup{"config_defs = 5\n"}).value();
  auto third = sensor_->address.blocking_send(command::Setup{"[config_defs.mode]\noffset = 2\n"}).value();
  // Sent last, so three live set-ups are still waiting when the stop arrives.
  ASSERT_TRUE(sensor_->address.blocking_do_send(Signal::Terminate).ok());
  // Queries behind the stop find the mailbox closed: the stop has been taken.
  ASSERT_TRUE(eventually([&] { return sensor_->address.is_closed(); }));
  // Closed to new messages but still running: the task has to answer the waiting set-ups before it
  // may end.
  EXPECT_FALSE(sensor_->handle.is_finished());

  fake.release();
  const auto one = first.blocking_recv().value();
  EXPECT_TRUE(one.ok()) << report(one.error());
  const auto two = second.blocking_recv().value();
  const auto* e = setup_error(two);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind(), SetupSensorConfigError::Kind::MissingConfigDef);
  const auto three = third.blocking_recv().value();
  EXPECT_TRUE(three.ok()) << report(three.error());
  (void)sensor_->handle.wait();
  EXPECT_EQ(fake.requests().size(), 2u);  // one scan: @CMI and @CMD
  // Three "Found sensor" lines stand for the three answered set-ups. The second has no "ready"
  // line because it failed, and the abandoned one leaves no line at all.
  EXPECT_EQ(setup_lines(), (std::vector<std::string>{
                               "INFO Found sensor 123456 at 127.0.0.1",
                               "DEBUG Try to load config definitions from " + (dir_ / "123456.toml").string(),
                               "INFO Config interface of sensor 123456 is ready",
                               "INFO Found sensor 123456 at 127.0.0.1",
                               "INFO Found sensor 123456 at 127.0.0.1",
                               "INFO Config interface of sensor 123456 is ready"}));
}

// The Sensor's task ends while its set-up waits for the discovery: the scan's
// tasks hold nothing of the Sensor, so they end without touching it.
TEST_F(SensorSetup, ASensorEndingDuringItsDiscoveryLeavesNothingBehind) {
  // Silent on both requests, so the scan can end only by its time-out.
  FakeSensor fake({}, {});
  // Long enough for the abort to fall within the scan and short enough to wait for its end. The
  // log line expected below contains this value, so the two must change together.
  aim(fake, 2s);
  start(basic(sensor_origin::kNotDiscovered));
  auto reply = sensor_->address.blocking_send(command::Setup{in_directory(dir_.string())}).value();
  // Both requests are out, so the discovery is running when the Sensor is aborted.
  ASSERT_TRUE(eventually([&] { return fake.requests().size() == 2; }));
  // An abort and not a Terminate, which would let the pending set-up finish first.
  sensor_->handle.abort();
  (void)sensor_->handle.wait();
  // The requester gets an error instead of waiting forever, since the answering side went away
  // with the task.
  EXPECT_FALSE(reply.blocking_recv().ok());
  // The interface's discovery still ends by itself, at its time-out.
  ASSERT_TRUE(eventually([&] { return !capture_.with_text("Scan 127.0.0.1 for sensors: stopped after 2s").empty(); }));
  // Neither a found sensor nor an attempt to load a file may be logged for a Sensor that no longer
  // exists.
  EXPECT_TRUE(setup_lines().empty());
}

}  // namespace sensor_setup_test
}  // namespace orvane::sensor
