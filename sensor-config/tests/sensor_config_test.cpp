// The state of a configuration interface built from its definitions, and the
// messages, causes and debugging forms of its two error types.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <orvane/sensor_config/config/sensor_config.hpp>

namespace orvane::sensor_config {
namespace {

// Without a group the entry belongs to none; fields not set here keep their defaults.
ConfigEntry entry(std::string key, std::uint64_t offset, std::optional<std::string> group) {
  ConfigEntry e;
  e.key = std::move(key);
  e.offset = offset;
  e.config_group = std::move(group);
  return e;
}

// The fixed transport, serial and address values are the ones KindAndSizeLimit looks for in the
// handler, so change both together. The builder is used up by build(), hence the move.
SensorConfig build(std::vector<ConfigEntry> entries, bool use_cmd = false, std::uint64_t size_limit = 1440) {
  SensorConfigBuilder b;
  for (auto& e : entries) b.config_map.insert(std::move(e));
  b.size_limit = size_limit;
  b.transport_option_1 = 3;
  b.transport_option_2 = 4000;
  b.serial_number = 123456;
  b.local_address = Ipv4Addr(10, 0, 0, 1);
  b.sensor_address = Ipv4Addr(10, 0, 0, 2);
  b.transport_flag = 1;
  b.use_cmd = use_cmd;
  return std::move(b).build();
}

TEST(SensorConfigBuild, GroupOffsetsAreTheLowestOfEachGroup) {
  EXPECT_TRUE(build({}).group_offsets->empty());

  // Must start in ascending order: next_permutation returns false after the last ordering, so a
  // later start would skip some. With two equal offsets the loop runs three times: 4 4 8, 4 8 4
  // and 8 4 4. The result must not depend on which entry of the group comes first.
  std::array<std::uint64_t, 3> offsets{4, 4, 8};
  do {
    std::vector<ConfigEntry> entries;
    // The keys g0 to g2 differ, so the three entries stand side by side in the map and share
    // nothing but their group.
    for (std::size_t i = 0; i < offsets.size(); ++i) entries.push_back(entry("g" + std::to_string(i), offsets[i], "g"));
    entries.push_back(entry("blob", 1, std::nullopt));  // no group, no contribution
    entries.push_back(entry("h", 9, "h"));
    const auto config = build(std::move(entries));
    EXPECT_EQ(*config.group_offsets, (GroupOffsets{{"g", 4}, {"h", 9}}));
  } while (std::next_permutation(offsets.begin(), offsets.end()));
}

// The global offset is added to the memory entries but not to b: raw_grouped gives 100 + 7 = 107,
// a gives 100 + 50 = 150, and b stays at 3. raw ends up lowest of the memory entries, but as a
// blob without a config_group it adds no group.
TEST(SensorConfigBuild, GroupsOfADefinitionText) {
  auto map = ConfigMap::from_definitions(R"(
[global]
offset = 100
[memory.raw]
blob = true
offset = 1
[memory.raw_grouped]
blob = true
config_group = "dump"
offset = 7
[memory.a]
offset = 50
[b]
offset = 3
)");
  // Has to stop the test on a failed parse, since value() is taken from the result below.
  ASSERT_TRUE(map.ok()) << map.error().message();
  SensorConfigBuilder b;
  b.config_map = std::move(map).value();
  const auto config = std::move(b).build();
  EXPECT_EQ(*config.group_offsets, (GroupOffsets{{"dump", 107}, {"sys", 150}, {"unknown", 3}}));
  // The four are raw, raw_grouped, a and b; the global section is not an entry.
  EXPECT_EQ(config.config_map->size(), 4u);
}

// Without use_cmd the size limit is capped at 65408, so 70000 becomes 65408 while 1440 and 65408
// itself pass unchanged. With use_cmd the given limit is kept, even 70000.
TEST(SensorConfigBuild, KindAndSizeLimit) {
  const struct {
    bool use_cmd;
    std::uint64_t given;
    std::uint64_t limit;
  } cases[] = {{false, 70000, 65408}, {false, 1440, 1440}, {false, 65408, 65408},
               {true, 70000, 70000},  {true, 1440, 1440}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.use_cmd) + " " + std::to_string(c.given));
    const auto config = build({}, c.use_cmd, c.given);
    // A reference into config, valid until the end of this pass of the loop.
    const NetworkHandler& h = config.network_handler;
    EXPECT_EQ(h.uses_cmd(), c.use_cmd);
    EXPECT_EQ(h.size_limit, c.limit);
    EXPECT_EQ(h.sequence_value(), 0u);
    EXPECT_EQ(h.transport_option_1, 3u);
    EXPECT_EQ(h.transport_option_2, 4000u);
    EXPECT_EQ(h.serial_number, 123456u);
    EXPECT_EQ(h.local_address, Ipv4Addr(10, 0, 0, 1));
    EXPECT_EQ(h.sensor_address, Ipv4Addr(10, 0, 0, 2));
    EXPECT_EQ(h.transport_flag, 1);
  }
}

// The sequence counter is held through a pointer, so copying a handler copies the pointer and not
// the count. Code that copies a handler goes on with the same sequence, while a separate build
// gets a counter of its own.
TEST(SensorConfigBuild, CopiesOfAHandlerShareOneCounterAndNewConfigsStartAtZero) {
  const auto first = build({}, true);
  const NetworkHandler copy = first.network_handler;
  // std::get throws if the handler holds the other kind of sequence, which is why first is built
  // with use_cmd set. The step is made through the copy and read back through the original.
  std::get<CmdSequence>(copy.sequence).counter->fetch_add(3);
  EXPECT_EQ(first.network_handler.sequence_value(), 3u);
  EXPECT_EQ(build({}, true).network_handler.sequence_value(), 0u);
  EXPECT_EQ(build({}, false).network_handler.sequence_value(), 0u);
}

// An error with a free choice of message and cause, used to build chains of known text. It owns
// its cause; cause() lends a plain pointer that is null at the end of the chain.
class TestError final : public Error {
 public:
  TestError(std::string m, BoxedError cause = nullptr) : m_(std::move(m)), cause_(std::move(cause)) {}
  std::string message() const override { return m_; }
  const Error* cause() const noexcept override { return cause_.get(); }

 private:
  std::string m_;
  BoxedError cause_;
};

// A chain of two: report() joins the messages from the outside in, giving "inner: root". The tests
// also compare its address, to show that the errors hold this very object.
const BoxedError kInner = box_error(TestError("inner", box_error(TestError("root"))));

TEST(SensorConfigErrors, MessagesCausesAndDebugForms) {
  // The system supplies the text of this error, so the expected strings are put together from
  // io.message() rather than written out.
  const IoError io{std::make_error_code(std::errc::connection_refused)};
  // The reference members bind to temporaries, which live as long as the array because it is
  // initialized with braces as an aggregate. Filling a container or calling a constructor instead
  // would leave them dangling. Holding a reference to the base also keeps the concrete type, which
  // the casts below depend on.
  const struct {
    std::string name;
    const Error& error;
    std::string report;
    std::string debug;
  } cases[] = {
      {"parse", SensorConfigError::parse_config_def_failed(kInner), "inner: root", "ParseConfigDefFailed(\"inner\")"},
      {"network", SensorConfigError::network_handler_error(NetworkHandlerError::mismatched_serial_number(7)),
       "the serial number 7 in the response does not match the serial number in the command",
       "NetworkHandlerError(MismatchedSerialNumber(7))"},
      {"config", SensorConfigError::invalid_config("fps"), "invalid config fps", "InvalidConfig(\"fps\")"},
      {"value", SensorConfigError::invalid_value("fps", "u16"),
       "the input value is not a valid u16, which is required by config fps",
       "InvalidValue { label: \"fps\", type_expected: \"u16\" }"},
      {"string", SensorConfigError::invalid_string_value("fps", "u16", kInner),
       "the input string can not be converted to u16, which is required by config fps: inner: root",
       "InvalidStringValue { label: \"fps\", type_expected: \"u16\", source: \"inner\" }"},
      {"bytes", SensorConfigError::invalid_bytes_length("key", 16),
       "the length of the input value is not 16, which is required by config key",
       "InvalidBytesLength { label: \"key\", length_expected: 16 }"},
      {"mask", SensorConfigError::invalid_mask("fps"), "mask is not valid for config fps",
       "InvalidMask { label: \"fps\" }"},
      {"cmd", SensorConfigError::use_cmd_on_cmi(), "CMD command is not supported by CMI config interface",
       "UseCmdOnCmi"},
      {"cmi", SensorConfigError::use_cmi_on_cmd(), "CMI command is not supported by CMD config interface",
       "UseCmiOnCmd"},
      {"open", NetworkHandlerError::open_socket_failed(io), "could not open the socket: " + io.message(),
       "OpenSocketFailed(\"" + io.message() + "\")"},
      {"send", NetworkHandlerError::send_error(io), "could not send packet with the socket: " + io.message(),
       "SendError(\"" + io.message() + "\")"},
      {"recv", NetworkHandlerError::recv_error(io), "could not receive packet with the socket: " + io.message(),
       "RecvError(\"" + io.message() + "\")"},
      {"sequence", NetworkHandlerError::mismatched_sequence_id(4294967295u),
       "the sequence id 4294967295 in the response does not match the sequence id in the command",
       "MismatchedSequenceId(4294967295)"},
      {"response", NetworkHandlerError::parse_response_failed(kInner), "could not parse the response: inner: root",
       "ParseResponseFailed(\"inner\")"},
      {"exec", NetworkHandlerError::command_exec_error(kInner),
       "the sensor could not execute the command: inner: root", "CommandExecError(\"inner\")"},
      {"payload", NetworkHandlerError::missing_payload("read"),
       "the response of the read command should contain a payload", "MissingPayload(\"read\")"},
      {"size", NetworkHandlerError::mismatched_payload_size(3, 4),
       "the length 3 of the response is not the requested length 4", "MismatchedPayloadSize(3, 4)"},
      {"segments", NetworkHandlerError::mismatched_segment_count(1, 2),
       "the segment count 1 in the response does not match the requested segment count 2",
       "MismatchedSegmentCount(1, 2)"},
      {"unsupported", NetworkHandlerError::unsupported_command(65535),
       "the command type 65535 is not supported since it requires a payload", "UnsupportedCommand(65535)"},
      {"custom", NetworkHandlerError::custom_error(kInner), "inner: root", "CustomError(\"inner\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The report follows the chain of causes, while the debugging form names the variant and its
    // fields; a held TestError appears there as its quoted message, without its cause.
    EXPECT_EQ(report(c.error), c.report);
    // debug() is called on the concrete type, so the cast picks out which of the two error types
    // the case holds.
    if (const auto* s = dynamic_cast<const SensorConfigError*>(&c.error)) {
      EXPECT_EQ(s->debug(), c.debug);
    }
    if (const auto* n = dynamic_cast<const NetworkHandlerError*>(&c.error)) {
      EXPECT_EQ(n->debug(), c.debug);
    }
  }
}

// A transparent variant passes on the message of the error it holds, and its cause() skips to that
// error's own cause. If cause() returned the held error itself, a report would print "inner"
// twice: "inner: inner: root". inner() still gives the held error.
TEST(SensorConfigErrors, TransparentVariantsShowWhatTheyHold) {
  const auto parse = SensorConfigError::parse_config_def_failed(kInner);
  EXPECT_EQ(parse.message(), "inner");
  EXPECT_EQ(parse.cause(), kInner->cause());
  EXPECT_EQ(parse.inner(), kInner);
  // The outer error is transparent but parse_response_failed is not: it has a message of its own,
  // so the cause seen from outside is kInner and not the "root" below it.
  const auto network = SensorConfigError::network_handler_error(NetworkHandlerError::parse_response_failed(kInner));
  EXPECT_EQ(network.message(), "could not parse the response");
  ASSERT_NE(network.cause(), nullptr);
  EXPECT_EQ(network.cause(), kInner.get());
  EXPECT_EQ(SensorConfigError::invalid_mask("x").cause(), nullptr);
  // A debugging form holds the debugging form of a held error of its own kinds.
  EXPECT_EQ(SensorConfigError::parse_config_def_failed(box_error(SensorConfigError::invalid_mask("x"))).debug(),
            "ParseConfigDefFailed(InvalidMask { label: \"x\" })");
}

}  // namespace
}  // namespace orvane::sensor_config
