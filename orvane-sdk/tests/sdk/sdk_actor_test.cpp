// The root actor over stand-in managers: start and stop order, the steps of a
// configuration update per section and at each failure, the error mapping of
// every forwarded query, the events it publishes, what it does when a manager
// ends, and that a busy event observer cannot lock it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <future>
#include <numeric>
#include <thread>
#include <tuple>

#include "fake_managers.hpp"
#include "orvane/logging/capture.hpp"
#include "orvane/logging/filter.hpp"
#include "orvane/test/log_order.hpp"
#include "orvane/test/eventually.hpp"

namespace orvane {
namespace {

using test::Answer;
using test::FakeSdk;
using Strings = std::vector<std::string>;

// Selects all three parts an update can address: the `source` key, the parser table and the sensor
// table. Applied to a running Sdk it gives the longest sequence of steps the tests expect:
// sensor.Reset, source.Update, sensor.Update, parser.Update. `start` uses it unless a test passes
// another text.
constexpr const char* kAllSections =
    "[sdk]\nallow_no_source = true\nsource = []\n[sdk.parser]\n[sdk.sensor]\ntimeout = 1.0\n";

class SdkTest : public ::testing::Test {
 public:
  SdkTest() {
    log::set_filter("debug");
    test::current_script() = &script_;
  }
  ~SdkTest() override {
    stop();
    test::current_script() = nullptr;
    log::set_filter("info");
  }

  // The observer is registered before `run`, which takes the Sdk by move; afterwards it can be
  // reached through its address alone. Success here means that the actor was created, not that its
  // first configuration was applied: a start whose first update fails still passes these
  // assertions and ends later.
  void start(const std::string& text = kAllSections) {
    FakeSdk sdk(parse_config_toml(text).value());
    auto [observer, events] = Recipient<SdkEvent>::create();
    sdk.register_observer(std::move(observer));
    events_.emplace(std::move(events));
    // The runtime is entered for the rest of this function, so that `run` and the managers it
    // creates have a runtime to spawn their tasks on.
    auto guard = rt_.enter();
    auto started = FakeSdk::run(std::move(sdk));
    ASSERT_TRUE(started.ok()) << report(started.error());
    sdk_.emplace(std::move(*started));
  }

  void stop() {
    // Makes a second call harmless: the destructor calls `stop` again after a test that has
    // already stopped its Sdk, or that never started one.
    if (!sdk_) return;
    (void)sdk_->address.blocking_do_send(Signal::Terminate);
    (void)sdk_->handle.wait();
    sdk_.reset();
  }

  // Unwraps two of three layers: that the mailbox took the command, and that a reply came back.
  // The command's own result is returned untouched, so an Sdk error such as
  // UpdateParserManagerFailed does not fail the test here but is left to the caller. It blocks, so
  // it belongs on the test's thread and not in a task of the runtime.
  template <class C>
  reply_value_t<C> ask(C command) {
    auto posted = sdk_->address.blocking_send(std::move(command));
    EXPECT_TRUE(posted.ok());
    auto reply = std::move(posted).value().blocking_recv();
    EXPECT_TRUE(reply.ok());
    return std::move(reply).value();
  }

  /// One request through the Sdk to each manager: every message the Sdk
  /// posted before is then handled.
  void flush() {
    // These three requests show up in the logs themselves. After a flush the source log ends with
    // GetSourceHandles, the parser log with ListenPoints and the sensor log with GetSensorCount,
    // which is why the expected lists of many tests end with them.
    ASSERT_TRUE(ask(sdk::command::GetSourceHandles{}).ok());
    ASSERT_TRUE(ask(sdk::command::ListenPoints{Recipient<packet::SharedPoints>::create().first}).ok());
    ASSERT_TRUE(ask(sdk::command::GetSensorCount{}).ok());
  }

  /// The messages each manager handled after `before` (one log per manager).
  std::map<std::string, Strings> since(const std::map<std::string, Strings>& before) const {
    // The result has an entry for all three managers, empty when nothing new was handled, so whole
    // maps can be compared with `==` and `at` finds its key.
    std::map<std::string, Strings> out;
    for (const char* m : {"source", "parser", "sensor"}) {
      Strings log = script_.log(m);
      // Logs grow at their end, so the earlier length is enough to find the new part: with 6
      // source messages before and 10 now, the last 4 are returned. A manager missing from
      // `before` counts as 0, which makes `since({})` the whole log. The `min` below keeps the
      // start iterator inside a log that was reset in between.
      const auto skip = before.count(m) ? before.at(m).size() : 0;
      out[m] = Strings(log.begin() + static_cast<std::ptrdiff_t>(std::min(skip, log.size())), log.end());
    }
    return out;
  }
  std::map<std::string, Strings> logs() const { return since({}); }

  /// Texts of the captured lines that contain `part`, in order.
  Strings lines(std::string_view part) const {
    Strings out;
    for (const auto& r : capture_.with_text(part)) out.push_back(r.text);
    return out;
  }
  /// Each of `texts` was logged, in this order.
  void expect_in_order(const Strings& texts) const { orvane::test::expect_logged_in_order(capture_, texts); }

  // Members are destroyed in reverse order, so the script and the capture sink outlive the
  // runtime, and the runtime outlives the Sdk and the event receiver. Keep `script_` above `rt_`:
  // tasks on the runtime read it through the global pointer.
  test::Script script_;
  log::CaptureSink capture_;
  Runtime rt_{Runtime::Options{"sdk-test", 2}};
  // Held even by tests that never read it, because dropping the receiver closes the observer's
  // channel.
  std::optional<BoundedChannel<SdkEvent>::Receiver> events_;
  std::optional<Spawned<FakeSdk>> sdk_;
};

TEST_F(SdkTest, StartsTheManagersInOrderAndAppliesTheWholeConfigurationBeforeAnyRequest) {
  start();
  // Works as a barrier. The Sdk answers its first request after the start-up update is through,
  // and this request queues behind the ListenBasicSensorInfo that was posted to the source
  // manager, so the logs read next are complete.
  ASSERT_TRUE(ask(sdk::command::GetSourceHandles{}).ok());
  const auto got = logs();
  // The two Register entries are calls of `register_observer`, which records the same name
  // whatever kind of message the observer takes. After them the old sensor link is cut before the
  // source update and made again after it.
  EXPECT_EQ(got.at("source"), (Strings{"Register", "Register", "UnlistenBasicSensorInfo", "Update",
                                       "ListenBasicSensorInfo", "GetSourceHandles"}));
  EXPECT_EQ(got.at("parser"), (Strings{"UnlistenSensorInfo", "ListenSensorInfo", "Update"}));
  EXPECT_EQ(got.at("sensor"), (Strings{"Reset", "Update"}));

  // "Sdk is ready" and "Actor sdk started" come after the creation of all managers. The test of a
  // failing start relies on the same two lines being absent.
  expect_in_order({"Actor sdk created", "Actor sources created", "Actor parsers created", "Actor sensors created",
                   "Sdk is ready", "Actor sdk started"});
}

TEST_F(SdkTest, StopsSourcesThenParsersThenSensorsEachAfterThePreviousEnded) {
  start();
  stop();
  expect_in_order({"Actor sources stopped", "Actor parsers stopped", "Actor sensors stopped", "Sdk stopped",
                   "Actor sdk stopped"});
  // "Could not stop" is logged when a manager's mailbox is already closed as the Sdk tries to stop
  // it. Its absence shows that all three managers were still running when their turn came.
  EXPECT_TRUE(lines("Could not stop").empty());
}

TEST_F(SdkTest, AnUpdateReachesTheManagersOfTheSectionsItHolds) {
  // Either a source list or a sensor table leads to this sequence, since both cut the link between
  // the source and sensor managers, reset the sensors and rebuild the link. GetSourceHandles at
  // the end is the flush of the test, not part of the update.
  const Strings rewire_source{"UnlistenBasicSensorInfo", "Update", "ListenBasicSensorInfo", "GetSourceHandles"};
  const Strings reset_sensors{"Reset", "Update", "GetSensorCount"};
  const struct {
    const char* name;
    const char* text;
    Strings source, parser, sensor;
  } cases[] = {
      {"an empty sdk table", "[sdk]\n", {"GetSourceHandles"}, {"ListenPoints"}, {"GetSensorCount"}},
      {"parser only, as the control flags", "[sdk.parser.zenth]\nhandle = -1\nintensity_mode = 'tof'\n",
       {"GetSourceHandles"}, {"Update", "ListenPoints"}, {"GetSensorCount"}},
      {"an empty parser table", "[sdk.parser]\n", {"GetSourceHandles"}, {"Update", "ListenPoints"},
       {"GetSensorCount"}},
      {"sensor without source", "[sdk.sensor]\ntimeout = 2.5\n", rewire_source,
       {"UnlistenSensorInfo", "ListenSensorInfo", "ListenPoints"}, reset_sensors},
      {"an empty source list", "[sdk]\nsource = []\n", rewire_source,
       {"UnlistenSensorInfo", "ListenSensorInfo", "ListenPoints"}, reset_sensors},
      {"all three sections", kAllSections, rewire_source,
       {"UnlistenSensorInfo", "ListenSensorInfo", "Update", "ListenPoints"}, reset_sensors},
  };
  // One Sdk serves all the cases, so each case is judged by the difference to a snapshot and not
  // by the whole log.
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Listen messages of the preceding update are posted without waiting for them. Without this
    // flush some could be handled after the snapshot and be counted for the wrong case.
    flush();
    const auto before = logs();
    const auto order_before = script_.order().size();
    auto updated = ask(sdk::command::Update{c.text});
    ASSERT_TRUE(updated.ok()) << report(updated.error());
    flush();
    const auto got = since(before);
    EXPECT_EQ(got.at("source"), c.source);
    EXPECT_EQ(got.at("parser"), c.parser);
    EXPECT_EQ(got.at("sensor"), c.sensor);
    // The requested steps are each awaited, so they are handled in this order.
    Strings requests;
    const auto order = script_.order();
    for (auto i = order_before; i < order.size(); ++i) {
      // Unlisten and Listen messages are left out of the order check: they are posted to different
      // mailboxes without waiting, so how they interleave between managers is not fixed. The
      // suffix ".Update" matches the update of all three managers.
      if (order[i] == "sensor.Reset" || order[i].ends_with(".Update")) requests.push_back(order[i]);
    }
    // The expected order is derived from the row. A row with a Reset gives sensor.Reset,
    // source.Update, sensor.Update, and a parser Update comes last. "All three sections" thus
    // gives four steps, "parser only" gives just parser.Update, and the empty sdk table gives
    // none.
    Strings expected;
    if (!c.sensor.empty() && c.sensor.front() == "Reset") {
      expected = {"sensor.Reset", "source.Update", "sensor.Update"};
    }
    if (std::find(c.parser.begin(), c.parser.end(), "Update") != c.parser.end()) expected.push_back("parser.Update");
    EXPECT_EQ(requests, expected);
  }
}

// The lists show how far an update got. Both Unlisten messages go out before the reset, and both
// Listen messages go out after the sensor update. A refused sensor.Update therefore leaves the
// managers unlinked, while a refused parser.Update comes after the link has been restored.
TEST_F(SdkTest, AnUpdateStopsAtItsFirstFailingStep) {
  const struct {
    const char* name;
    const char* failing;
    Answer answer;
    SdkErrorKind kind;
    const char* report;
    Strings source, parser, sensor;
  } cases[] = {
      {"the reset fails", "sensor.Reset", Answer::ManagerError, SdkErrorKind::UpdateSensorManagerFailed,
       "could not config sensor manager: could not find a sensor with handle 9",
       {"UnlistenBasicSensorInfo"}, {"UnlistenSensorInfo"}, {"Reset"}},
      {"the source manager refuses", "source.Update", Answer::ManagerError, SdkErrorKind::UpdateSourceManagerFailed,
       "could not config source manager: could not find a source with handle 7",
       {"UnlistenBasicSensorInfo", "Update"}, {"UnlistenSensorInfo"}, {"Reset"}},
      {"the sensor manager refuses", "sensor.Update", Answer::ManagerError, SdkErrorKind::UpdateSensorManagerFailed,
       "could not config sensor manager: could not find a sensor with handle 9",
       {"UnlistenBasicSensorInfo", "Update"}, {"UnlistenSensorInfo"}, {"Reset", "Update"}},
      {"the parser manager refuses", "parser.Update", Answer::ManagerError, SdkErrorKind::UpdateParserManagerFailed,
       "could not config parser manager: could not send message: channel closed",
       {"UnlistenBasicSensorInfo", "Update", "ListenBasicSensorInfo"},
       {"UnlistenSensorInfo", "ListenSensorInfo", "Update"}, {"Reset", "Update"}},
      {"the sensor manager ends before it replies", "sensor.Reset", Answer::Throw,
       SdkErrorKind::ReceiveMessageError, "could not receive message: channel closed",
       {"UnlistenBasicSensorInfo"}, {"UnlistenSensorInfo"}, {"Reset"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_.supervised = false;
    start();
    ASSERT_TRUE(ask(sdk::command::GetSourceHandles{}).ok());
    const auto before = logs();
    // The failure is scripted after the start, so the start-up update, which sends the same
    // messages, succeeds and the failing step is met by the update below.
    script_.answer(c.failing, c.answer);
    auto updated = ask(sdk::command::Update{kAllSections});
    script_.answer(c.failing, Answer::Value);
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().kind(), c.kind);
    EXPECT_EQ(report(updated.error()), c.report);
    // Messages posted before the failure are handled by now or soon; nothing after it was sent.
    const auto drained = [&] {
      const auto got = since(before);
      return got.at("source") == c.source && got.at("parser") == c.parser && got.at("sensor") == c.sensor;
    };
    // The wait yields no more than true or false. The comparisons after it repeat the check per
    // manager, so that a failure prints the lists that differ.
    EXPECT_TRUE(test::eventually(drained));
    const auto got = since(before);
    EXPECT_EQ(got.at("source"), c.source);
    EXPECT_EQ(got.at("parser"), c.parser);
    EXPECT_EQ(got.at("sensor"), c.sensor);
    // The Sdk has to be down before `reset` clears the script its managers read and the addresses
    // they were stored under.
    stop();
    script_.reset();
  }
}

TEST_F(SdkTest, ARefusedSourceUpdateLeavesTheSensorManagerUnregisteredUntilTheNextFullUpdate) {
  start();
  ASSERT_TRUE(ask(sdk::command::GetSourceHandles{}).ok());
  script_.answer("source.Update", Answer::ManagerError);
  // The failed update has already sent both Unlisten messages but neither Listen message, so
  // sensor information no longer flows from the source manager through the parser manager to the
  // sensor manager.
  ASSERT_FALSE(ask(sdk::command::Update{kAllSections}).ok());
  script_.answer("source.Update", Answer::Value);
  flush();
  auto before = logs();
  // A parser-only update touches no link: apart from the flush the source manager receives
  // nothing, and the parser manager gets just its Update. The links stay cut.
  ASSERT_TRUE(ask(sdk::command::Update{"[sdk.parser]\n"}).ok());
  flush();
  auto got = since(before);
  EXPECT_EQ(got.at("source"), (Strings{"GetSourceHandles"}));
  EXPECT_EQ(got.at("parser"), (Strings{"Update", "ListenPoints"}));

  before = logs();
  ASSERT_TRUE(ask(sdk::command::Update{"[sdk]\nsource = []\n"}).ok());
  flush();
  got = since(before);
  // The source log now reads UnlistenBasicSensorInfo, Update, ListenBasicSensorInfo,
  // GetSourceHandles and the parser log UnlistenSensorInfo, ListenSensorInfo, ListenPoints. Index
  // 2 and index 1 are therefore the messages that restore the links.
  EXPECT_EQ(got.at("source").back(), "GetSourceHandles");
  EXPECT_EQ(got.at("source")[2], "ListenBasicSensorInfo");
  EXPECT_EQ(got.at("parser")[1], "ListenSensorInfo");
}

TEST_F(SdkTest, AnUnreadableTextChangesNothing) {
  // The texts fail at three depths: an unclosed header that is no TOML, valid TOML without an
  // `sdk` key, and an `sdk` key that is not a table. Where `reason` is null the error kind alone
  // is compared.
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"[sdk\n", nullptr},
      {"[sensor]\ntimeout = 1.0\n", "missing field `sdk`"},
      {"sdk = 'text'\n", "invalid type: string \"text\", expected a table"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    flush();
    const auto before = logs();
    auto updated = ask(sdk::command::Update{c.text});
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().kind(), SdkErrorKind::ParseConfigFailed);
    if (c.reason) {
      EXPECT_TRUE(report(updated.error()).starts_with(std::string("could not parse the config: ") + c.reason));
    }
    flush();
    const auto got = since(before);
    // The single entry per manager comes from the flush after the update, which proves that the
    // rejected text caused no message, not even an Unlisten.
    EXPECT_EQ(got.at("source"), (Strings{"GetSourceHandles"}));
    EXPECT_EQ(got.at("parser"), (Strings{"ListenPoints"}));
    EXPECT_EQ(got.at("sensor"), (Strings{"GetSensorCount"}));
  }
}

// ---- forwarded queries ---------------------------------------------------

std::string summary(const std::vector<std::uint64_t>& v) {
  // Joins the handles with commas. `Values::handles` gives "3,9223372036854775809,5": the middle
  // one is 0x8000000000000001, which has its top bit set and would turn negative if it passed
  // through a signed type on the way.
  std::string out;
  for (auto x : v) out += (out.empty() ? "" : ",") + std::to_string(x);
  return out;
}
std::string summary(std::size_t n) { return std::to_string(n); }
std::string summary(const SourceAddress& a) { return a.kind() == SourceAddress::Kind::Network ? "network" : "file"; }
std::string summary(const packet::SharedSensorInfo& info) { return "info " + std::to_string(info->handle); }
std::string summary(const Address<sensor::Sensor>&) { return "sensor"; }

// Brings the replies of all queries to one type, so that a single table can hold them. Errors pass
// through unchanged, which keeps their kind and report comparable. A reply without a value becomes
// "nothing", and needs its own branch because there is no value to hand to `summary`.
template <class R>
Result<std::string, SdkError> summarize(R reply) {
  if (!reply.ok()) return err(std::move(reply).error());
  if constexpr (std::is_void_v<typename R::value_type>) {
    return std::string("nothing");
  } else {
    return summary(reply.value());
  }
}

// Holds one forwarded query with two ways to make it. `call` runs the handler directly on an Sdk
// that need not be running, while `send` goes through the mailbox of a running one. The
// std::function members hide the command's type.
struct QueryCase {
  const char* name;
  const char* manager;          // "source", "parser" or "sensor"
  const char* manager_message;  // what the manager receives
  const char* value;            // the summary of a successful reply
  std::function<Result<std::string, SdkError>(Runtime&, FakeSdk&)> call;
  std::function<Result<std::string, SdkError>(const Address<FakeSdk>&)> send;
};

// Builds both closures from one command and the handler that serves it. The handler must be the
// one the Sdk uses for that command, or `call` and `send` would test different code.
template <class C, class Method>
QueryCase query(const char* name, const char* manager, const char* message, const char* value, C command,
                Method method) {
  QueryCase q{name, manager, message, value, {}, {}};
  // The command is copied for each call because the handler consumes it, and the same case is used
  // several times: `send` runs four times per query in the test below.
  q.call = [command, method](Runtime& rt, FakeSdk& sdk) { return summarize(rt.block_on((sdk.*method)(C(command)))); };
  q.send = [command](const Address<FakeSdk>& sdk) {
    // The first `value()` takes the posted request and the second the delivered reply. What is
    // left is the query's own result, so these cases need an Sdk that is running.
    return summarize(sdk.blocking_send(C(command)).value().blocking_recv().value());
  };
  return q;
}

std::vector<QueryCase> query_cases() {
  namespace c = sdk::command;
  auto points = Recipient<packet::SharedPoints>::create().first;
  return {
      query("RegisterParser", "parser", "RegisterParser", "nothing",
            c::RegisterParser{Recipient<Packet>::create().first}, &FakeSdk::handle_command_register_parser),
      query("ListenPoints", "parser", "ListenPoints", "nothing", c::ListenPoints{points},
            &FakeSdk::handle_command_listen_points),
      query("ListenSensorInfo", "parser", "ListenSensorInfo", "nothing",
            c::ListenSensorInfo{Recipient<packet::SharedSensorInfo>::create().first},
            &FakeSdk::handle_command_listen_sensor_info),
      query("ListenPanicMessage", "parser", "ListenPanicMessage", "nothing",
            c::ListenPanicMessage{Recipient<packet::SharedPanicMessage>::create().first},
            &FakeSdk::handle_command_listen_panic_message),
      query("ListenFrames", "sensor", "ListenFrames", "nothing", c::ListenFrames{points},
            &FakeSdk::handle_command_listen_frames),
      query("SetFrameAggregationMode", "sensor", "SetFrameAggregationMode", "nothing",
            c::SetFrameAggregationMode{sensor::FrameAggregationMode::with_period(100000)},
            &FakeSdk::handle_command_set_frame_aggregation_mode),
      query("GetSourceHandles", "source", "GetSourceHandles", "3,9223372036854775809,5", c::GetSourceHandles{},
            &FakeSdk::handle_command_get_source_handles),
      query("GetSourceByHandle", "source", "GetSourceByHandle", "network", c::GetSourceByHandle{7},
            &FakeSdk::handle_command_get_source_by_handle),
      query("GetSensorCount", "sensor", "GetSensorCount", "2", c::GetSensorCount{},
            &FakeSdk::handle_command_get_sensor_count),
      query("GetSensorHandles", "sensor", "GetSensorHandles", "3,9223372036854775809,5", c::GetSensorHandles{},
            &FakeSdk::handle_command_get_sensor_handles),
      query("GetSensorInfoByHandle", "sensor", "GetSensorInfoByHandle", "info 77", c::GetSensorInfoByHandle{9},
            &FakeSdk::handle_command_get_sensor_info_by_handle),
      query("GetSensorInfoBySerialNumber", "sensor", "GetSensorInfoBySerialNumber", "info 77",
            c::GetSensorInfoBySerialNumber{12345}, &FakeSdk::handle_command_get_sensor_info_by_serial_number),
      query("GetSensorByHandle", "sensor", "GetSensorByHandle", "sensor", c::GetSensorByHandle{9},
            &FakeSdk::handle_command_get_sensor_by_handle),
  };
}

// A manager has two names in these tests: "source" is the key of its log and scripted answers,
// "sources" the label it is spawned and its address is stored under.
const char* label_of(const std::string& manager) {
  return manager == "source" ? "sources" : manager == "parser" ? "parsers" : "sensors";
}

bool mailbox_closed(const std::string& manager) {
  if (manager == "source") return test::fake_address<test::FakeSourceManager>("sources").is_closed();
  if (manager == "parser") return test::fake_address<test::FakeParserManager>("parsers").is_closed();
  return test::fake_address<test::FakeSensorManager>("sensors").is_closed();
}

// Takes each query through one success and four failures: no manager, a refusal, no reply, and a
// closed mailbox. The order is fixed by the last two, since it is the exception that closes the
// mailbox which the final request then finds shut.
TEST_F(SdkTest, EachQueryReachesItsManagerAndMapsItsFourFailures) {
  const std::map<std::string, std::string> manager_reports{
      {"source", "source manager failed: could not find a source with handle 7"},
      {"parser", "parser manager failed: could not send message: channel closed"},
      {"sensor", "sensor manager failed: could not find a sensor with handle 9"}};
  for (const auto& q : query_cases()) {
    SCOPED_TRACE(q.name);
    const std::string manager = q.manager;
    {
      // Before the managers exist: nothing is posted.
      FakeSdk idle(config::TomlTable{});
      auto missing = q.call(rt_, idle);
      ASSERT_FALSE(missing.ok());
      EXPECT_EQ(missing.error().kind(), SdkErrorKind::MissingManager);
      EXPECT_EQ(report(missing.error()), manager + "_manager is not started");
    }

    // A throwing manager would otherwise end the Sdk through its supervision report, and the last
    // step needs a running Sdk in front of a dead manager.
    script_.supervised = false;
    start();
    flush();
    const auto before = logs();
    auto value = q.send(sdk_->address);
    ASSERT_TRUE(value.ok()) << report(value.error());
    EXPECT_EQ(*value, q.value);
    EXPECT_EQ(since(before).at(manager), Strings{q.manager_message});

    const std::string scripted = manager + "." + q.manager_message;
    script_.answer(scripted, Answer::ManagerError);
    auto refused = q.send(sdk_->address);
    if (q.value == std::string("3,9223372036854775809,5") || q.value == std::string("2")) {
      EXPECT_TRUE(refused.ok());  // these never fail at the manager
    } else {
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(report(refused.error()), manager_reports.at(manager));
    }

    script_.answer(scripted, Answer::Throw);
    auto unanswered = q.send(sdk_->address);
    ASSERT_FALSE(unanswered.ok());
    EXPECT_EQ(unanswered.error().kind(), SdkErrorKind::ReceiveMessageError);
    EXPECT_EQ(report(unanswered.error()), "could not receive message: channel closed");

    // The missing reply can be noticed before the manager's mailbox counts as closed. A request
    // sent in that gap could still be accepted and would fail with ReceiveMessageError instead of
    // SendMessageError.
    ASSERT_TRUE(test::eventually([&] { return mailbox_closed(manager); })) << label_of(manager);
    auto unsent = q.send(sdk_->address);
    ASSERT_FALSE(unsent.ok());
    EXPECT_EQ(unsent.error().kind(), SdkErrorKind::SendMessageError);
    EXPECT_EQ(report(unsent.error()), "could not send message: channel closed");
    stop();
    script_.reset();
  }
}

// ---- events ---------------------------------------------------------------

TEST_F(SdkTest, RepublishesManagerEventsInTheOrderItHandlesThem) {
  start();
  // These mailboxes supply addresses for the events to carry. Nobody reads them, as the Sdk's own
  // events are compared by handle.
  const SourceAddress network(make_mailbox<NetworkSource>(1).first);
  const SourceAddress file(make_mailbox<FileSource>(1).first);
  const auto sensor = make_mailbox<sensor::Sensor>(1).first;
  using S = SourceManagerEvent;
  using N = SensorManagerEvent;
  ASSERT_TRUE(sdk_->address.blocking_do_send(S{S::SourceAdded{network, 10}}).ok());
  ASSERT_TRUE(sdk_->address.blocking_do_send(S{S::SourceAdded{file, 11}}).ok());
  // An update of a source has no counterpart among the Sdk's events: six events go in and five are
  // expected. The others map to added, removed and created, with SourceTerminated and
  // SensorDeleted both reported as removed.
  ASSERT_TRUE(sdk_->address.blocking_do_send(S{S::SourceUpdated{11}}).ok());
  ASSERT_TRUE(sdk_->address.blocking_do_send(N{N::SensorDeleted{5}}).ok());
  ASSERT_TRUE(sdk_->address.blocking_do_send(N{N::SensorCreated{sensor, 5}}).ok());
  ASSERT_TRUE(sdk_->address.blocking_do_send(S{S::SourceTerminated{10}}).ok());
  const std::vector<SdkEvent> expected{SdkEvent::source_added(10), SdkEvent::source_added(11),
                                       SdkEvent::sensor_removed(5), SdkEvent::sensor_created(5),
                                       SdkEvent::source_removed(10)};
  for (const auto& e : expected) EXPECT_EQ(events_->blocking_recv(), e);
  stop();
  // The lane in front of the observer ends with the Sdk, and nothing else came.
  EXPECT_EQ(events_->blocking_recv(), std::nullopt);
}

TEST_F(SdkTest, AClosedObserverDoesNotKeepTheOthersFromTheirEvents) {
  // Built by hand instead of with `start`, because two observers have to be registered before the
  // Sdk runs.
  FakeSdk sdk(config::TomlTable{});
  auto [gone, gone_events] = Recipient<SdkEvent>::create();
  auto [kept, kept_events] = Recipient<SdkEvent>::create();
  // The observer that will be closed is registered first, so a publication that gave up at its
  // first failed delivery would never reach the second one.
  sdk.register_observer(gone);
  sdk.register_observer(kept);
  {
    // Moves the receiver into a local that is destroyed at the closing brace, which closes the
    // first observer's channel before the Sdk publishes anything.
    auto closed = std::move(gone_events);
  }
  auto guard = rt_.enter();
  sdk_.emplace(FakeSdk::run(std::move(sdk)).value());
  using N = SensorManagerEvent;
  ASSERT_TRUE(sdk_->address.blocking_do_send(N{N::SensorDeleted{1}}).ok());
  ASSERT_TRUE(sdk_->address.blocking_do_send(N{N::SensorDeleted{2}}).ok());
  EXPECT_EQ(kept_events.blocking_recv(), SdkEvent::sensor_removed(1));
  EXPECT_EQ(kept_events.blocking_recv(), SdkEvent::sensor_removed(2));
}

// The observer of SdkEvents asks the Sdk something for every new sensor, as
// the C interface's sensor task does, while its own channel (8 events) is full
// and host threads have requests queued too. Publication must not wait for it.
TEST_F(SdkTest, FortyPendingSensorEventsAndRequestsInFlightAllComplete) {
  // With 40 events and an observer channel of 8, at least 32 have to wait somewhere else until the
  // observer takes some. The host threads add 4 times 10 requests, which must all be answered in
  // the meantime.
  constexpr std::uint64_t kEvents = 40;
  constexpr int kHosts = 4;
  constexpr int kRequestsPerHost = 10;
  FakeSdk sdk(parse_config_toml(kAllSections).value());
  auto [observer, events] = Recipient<SdkEvent>::create();
  // A second handle on the observer's channel, kept because the first is moved into the Sdk. It is
  // used to read the free capacity, which shows when the channel is full.
  const Recipient<SdkEvent> watch = observer;
  sdk.register_observer(std::move(observer));
  Address<FakeSdk> address = [&] {
    auto guard = rt_.enter();
    sdk_.emplace(FakeSdk::run(std::move(sdk)).value());
    return sdk_->address;
  }();
  ASSERT_TRUE(ask(sdk::command::GetSourceHandles{}).ok());

  // The sensor manager's events arrive through its lane, as in production.
  const auto lane = [&] {
    auto guard = rt_.enter();
    return unbounded_lane<SensorManagerEvent>(address);
  }();
  const auto sensor = make_mailbox<sensor::Sensor>(1).first;
  for (std::uint64_t h = 0; h < kEvents; ++h) {
    // `try_do_send` does not wait, so all 40 sends must succeed at once even though nobody is
    // taking events from the observer's channel yet.
    ASSERT_TRUE(lane.try_do_send(SensorManagerEvent{SensorManagerEvent::SensorCreated{sensor, h}}).ok());
  }
  // The observer's channel is full before its task takes anything.
  ASSERT_TRUE(test::eventually([&] { return watch.capacity() == 0; }));

  std::vector<std::thread> hosts;
  std::atomic<int> answered{0};
  for (int i = 0; i < kHosts; ++i) {
    hosts.emplace_back([&] {
      for (int k = 0; k < kRequestsPerHost; ++k) {
        auto reply = address.blocking_send(sdk::command::GetSensorCount{}).value().blocking_recv();
        // Failures are not asserted on these threads but counted by omission: a request that fails
        // leaves the total below the 40 checked at the end.
        if (reply.ok() && reply.value().ok()) answered.fetch_add(1);
      }
    });
  }

  // The coroutine takes the receiver and the address as parameters because a coroutine keeps its
  // parameters in its own frame, while captures would live in the lambda object and have to
  // outlast the task.
  auto task = [](BoundedChannel<SdkEvent>::Receiver events, Address<FakeSdk> sdk) -> Task<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> seen;
    while (seen.size() < kEvents) {
      auto event = co_await events.recv();
      // Each early exit leaves `seen` shorter than 40 handles, so the comparison with the full
      // list reports it.
      if (!event) break;
      seen.push_back(event->handle);
      // The next event is not taken until this request is answered. An Sdk that waited for room in
      // the observer's channel before serving its mailbox would therefore never get to the
      // request, and neither side could go on.
      auto posted = co_await sdk.send(sdk::command::GetSensorByHandle{event->handle});
      if (!posted.ok()) break;
      auto receiver = std::move(posted).value();
      auto reply = co_await receiver;
      if (!reply.ok() || !reply.value().ok()) break;
    }
    co_return seen;
  };
  auto handle = rt_.spawn(task(std::move(events), address));
  // The blocking wait is moved to a thread of its own, so that the test can limit its patience and
  // name the deadlock in its message.
  auto seen = std::async(std::launch::async, [&] { return handle.wait(); });
  ASSERT_EQ(seen.wait_for(test::kPatience), std::future_status::ready) << "the Sdk and its observer wait for each other";
  auto got = seen.get();
  ASSERT_TRUE(got.ok());
  std::vector<std::uint64_t> expected(kEvents);
  // Fills in 0 to 39, the handles in the order they were sent, so the comparison catches reordered
  // events as well as lost or repeated ones.
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got.value(), expected);
  for (auto& host : hosts) host.join();
  EXPECT_EQ(answered.load(), kHosts * kRequestsPerHost);
}

// ---- managers that end ----------------------------------------------------

template <class M>
Address<M> fake(const char* label) {
  return test::fake_address<M>(label);
}

TEST_F(SdkTest, AManagerThatEndsStopsTheSdk) {
  // `id` is a function because the manager exists, and has an index, only after `start` has run
  // for the case.
  const struct {
    const char* name;
    const char* label;
    std::function<void(SdkTest&)> end;
    std::function<std::uint64_t()> id;
    std::string termination;  // the Sdk's line about it
    const char* sdk_error;     // the runtime's report of the Sdk's end; none when empty
  } cases[] = {
      {"source manager ends without error", "sources",
       [](SdkTest&) { (void)fake<test::FakeSourceManager>("sources").blocking_do_send(Signal::Terminate); },
       [] { return fake<test::FakeSourceManager>("sources").index(); }, "Source manager terminated", ""},
      {"source manager stops with its error", "sources",
       [](SdkTest& t) {
         t.script_.answer("source.GetSourceHandles", Answer::StopWithError);
         (void)t.ask(sdk::command::GetSourceHandles{});
       },
       [] { return fake<test::FakeSourceManager>("sources").index(); },
       "Source manager terminated with error: could not find a source with handle 7",
       "source manager failed: could not find a source with handle 7"},
      {"parser manager ends by an exception", "parsers",
       [](SdkTest& t) {
         // With Throw the manager neither replies nor reports. The Sdk still answers the request,
         // with an error, so `ask` passes. The manager's end is then seen from its task, and the
         // exception's text does not appear in the Sdk's line.
         t.script_.answer("parser.ListenPoints", Answer::Throw);
         (void)t.ask(sdk::command::ListenPoints{Recipient<packet::SharedPoints>::create().first});
       },
       [] { return fake<test::FakeParserManager>("parsers").index(); },
       "Parser manager terminated with error: the manager's task ended without reporting its end",
       "parser manager failed: the manager's task ended without reporting its end"},
      {"sensor manager ends by an exception", "sensors",
       [](SdkTest& t) {
         t.script_.answer("sensor.GetSensorCount", Answer::Throw);
         (void)t.ask(sdk::command::GetSensorCount{});
       },
       [] { return fake<test::FakeSensorManager>("sensors").index(); },
       "Sensor manager terminated with error: the manager's task ended without reporting its end",
       "sensor manager failed: the manager's task ended without reporting its end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    // Makes sure the start-up is over, so that clearing the capture below removes its lines and
    // the remaining ones belong to the manager's end.
    ASSERT_TRUE(ask(sdk::command::GetSourceHandles{}).ok());
    const std::uint64_t id = c.id();
    capture_.clear();
    c.end(*this);
    // `stop` is not called here: the Sdk has to end by itself, and a Terminate from the test would
    // hide it if it did not.
    ASSERT_TRUE(test::eventually([&] { return sdk_->handle.is_finished(); }));
    Strings sdk_lines;
    for (const auto& r : capture_.records()) {
      if (r.target == "sdk" && !r.text.starts_with("Waiting for Actor")) sdk_lines.push_back(r.text);
    }
    // The Sdk goes through its usual stop of all managers. The one that has already ended has a
    // closed mailbox and yields the "Could not stop" line with its index, while the other two stop
    // without such a line.
    EXPECT_EQ(sdk_lines, (Strings{c.termination, "Could not stop Actor " + std::to_string(id) + ": channel closed",
                                  "Sdk stopped"}));
    // The search text includes the start of the Sdk's own error, for example "error: source
    // manager failed: ...". The Sdk's line about the manager continues with "could not find a
    // source" after "error: ", so it does not match and the count stays at 1.
    EXPECT_EQ(lines(std::string("error: ") + c.sdk_error).size(), std::string(c.sdk_error).empty() ? 0u : 1u);
    if (std::string(c.sdk_error).empty()) {
      EXPECT_TRUE(lines(" error: ").empty());
    }
    // Every later request fails at once.
    EXPECT_FALSE(sdk_->address.blocking_send(sdk::command::GetSensorCount{}).ok());
    sdk_.reset();
    script_.reset();
  }
}

// A manager that reports an error and goes on: the Sdk warns and goes on too.
TEST_F(SdkTest, AManagerReportsAnErrorAndTheSdkWarns) {
  const struct {
    const char* failing;
    std::function<void(SdkTest&)> ask;
    std::string line;
  } cases[] = {
      {"source.GetSourceHandles", [](SdkTest& t) { (void)t.ask(sdk::command::GetSourceHandles{}); },
       "Source manager error: could not find a source with handle 7"},
      {"parser.ListenPoints",
       [](SdkTest& t) { (void)t.ask(sdk::command::ListenPoints{Recipient<packet::SharedPoints>::create().first}); },
       "Parser manager error: could not send message: channel closed"},
      {"sensor.GetSensorCount", [](SdkTest& t) { (void)t.ask(sdk::command::GetSensorCount{}); },
       "Sensor manager error: could not find a sensor with handle 9"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    script_.answer(c.failing, Answer::ReportError);
    c.ask(*this);
    // The answer must be set back before the flush, which sends the same three messages and would
    // otherwise trigger a second warning.
    script_.answer(c.failing, Answer::Value);
    const auto warned = [&] {
      std::size_t n = 0;
      for (const auto& r : capture_.with_text(c.line)) {
        // `with_text` finds lines that merely contain the text, so the whole line, its level and
        // its target are compared as well.
        n += r.text == c.line && r.level == log::Level::Warn && r.target == "sdk" ? 1 : 0;
      }
      return n;
    };
    // The report travels apart from the reply to the request, so the warning may be logged a
    // little after `ask` has returned.
    EXPECT_TRUE(test::eventually([&] { return warned() == 1; }));
    flush();
  }
  EXPECT_FALSE(sdk_->handle.is_finished());
  EXPECT_TRUE(lines("terminated").empty());
}

// An update first checks that the Sdk holds its three managers, whatever
// sections it selects; an Sdk that was never started holds none.
TEST_F(SdkTest, AnUpdateWithoutItsManagersSendsNothing) {
  // The tuples follow the parameter order of `update_managers`: source, sensor, parser. The middle
  // case selects the parser section alone and still fails on the source manager, which shows that
  // the check does not depend on the selection.
  for (const auto& [source, sensor, parser] :
       {std::tuple{false, false, false}, std::tuple{false, false, true}, std::tuple{true, true, true}}) {
    SCOPED_TRACE(std::to_string(source) + std::to_string(sensor) + std::to_string(parser));
    FakeSdk sdk(parse_config_toml(kAllSections).value());
    auto updated = rt_.block_on(sdk.update_managers(source, sensor, parser));
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().kind(), SdkErrorKind::MissingManager);
    EXPECT_EQ(report(updated.error()), "source_manager is not started");
  }
  // An empty entry for all three managers is what `since` returns when nothing was recorded, so
  // this compares equal only if no message was sent.
  EXPECT_EQ(logs(), (std::map<std::string, Strings>{{"source", {}}, {"parser", {}}, {"sensor", {}}}));
}

// The start applies the whole configuration; when that fails the Sdk never
// runs: it ends with the update's error and answers nothing.
TEST_F(SdkTest, AStartWhoseFirstUpdateFailsEndsTheSdk) {
  const struct {
    const char* failing;
    std::string report;
  } cases[] = {
      {"sensor.Reset", "could not config sensor manager: could not find a sensor with handle 9"},
      {"source.Update", "could not config source manager: could not find a source with handle 7"},
      {"parser.Update", "could not config parser manager: could not send message: channel closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    capture_.clear();
    // Scripted before the start, unlike in the update tests, so that the update which the Sdk
    // makes on starting runs into it. `start` itself still succeeds, and the failure shows in the
    // end of the task.
    script_.answer(c.failing, Answer::ManagerError);
    start();
    ASSERT_TRUE(test::eventually([&] { return sdk_->handle.is_finished(); }));
    // The runtime names the actor by its index in this line, and the count of 1 makes sure the
    // error is reported once.
    EXPECT_EQ(lines("Actor " + std::to_string(sdk_->address.index()) + " error: " + c.report).size(), 1u);
    EXPECT_TRUE(lines("Sdk is ready").empty());
    EXPECT_TRUE(lines("Actor sdk started").empty());
    EXPECT_FALSE(sdk_->address.blocking_send(sdk::command::GetSensorCount{}).ok());
    sdk_.reset();
    script_.reset();
  }
}

// A manager's last events and its termination report reach the Sdk over two
// lanes. When the Sdk's mailbox is full both wait for room, and the report may
// overtake events that the manager published before it ended: the Sdk then
// stops on the report and drops those events unpublished.
namespace held {
/// The sensor manager runs on a runtime of its own, so that the test can hold
/// it and with it the Sdk, which waits for the sensor manager's reply.
Runtime& sensor_runtime() {
  // Created on first use and deliberately left undestroyed: it lives until the process ends, so no
  // destructor has to wait for its tasks.
  static Runtime* rt = new Runtime(Runtime::Options{"held-sensors", 1});
  return *rt;
}
std::optional<Recipient<SourceManagerEvent>>& source_events() {
  static std::optional<Recipient<SourceManagerEvent>> lane;
  return lane;
}
struct Managers {
  using SourceManager = test::FakeSourceManager;
  using ParserManager = test::FakeParserManager;
  using SensorManager = test::FakeSensorManager;
  static Result<Spawned<SourceManager>, SourceManagerError> spawn_source_manager(
      Recipient<SupervisionEvent<SourceManager>> supervisor, Recipient<SourceManagerEvent> observer) {
    source_events() = std::move(observer);
    return test::spawn_fake<SourceManager>("sources", std::move(supervisor));
  }
  static Result<Spawned<ParserManager>, ParserManagerError> spawn_parser_manager(
      const std::string& config, const Address<SourceManager>& sources,
      Recipient<SupervisionEvent<ParserManager>> supervisor) {
    return test::FakeManagers::spawn_parser_manager(config, sources, std::move(supervisor));
  }
  static Result<Spawned<SensorManager>, SensorManagerError> spawn_sensor_manager(
      const Address<ParserManager>& parsers, Recipient<SupervisionEvent<SensorManager>> supervisor,
      Recipient<SensorManagerEvent> observer) {
    // Entered on top of the runtime the Sdk is started on, for the length of this call, so that
    // the sensor manager's task is spawned here and can be held without holding the other actors.
    auto guard = sensor_runtime().enter();
    return test::FakeManagers::spawn_sensor_manager(parsers, std::move(supervisor), std::move(observer));
  }
};
Task<void> hold(std::shared_future<void> gate) {
  // This wait blocks the thread on purpose. Suspending the coroutine instead would free the thread
  // to run the sensor manager, and nothing would be held.
  gate.wait();
  co_return;
}
}  // namespace held

TEST(SdkEventOrder, EventsPublishedBeforeTheSourceManagerEndedAreNotLost) {
  log::set_filter("debug");
  log::CaptureSink capture;
  test::Script script;
  test::current_script() = &script;
  Runtime rt{Runtime::Options{"sdk-test", 2}};
  BasicSdk<held::Managers> value(parse_config_toml(kAllSections).value());
  auto [observer, events] = Recipient<SdkEvent>::create();
  value.register_observer(std::move(observer));
  std::optional<Spawned<BasicSdk<held::Managers>>> sdk;
  {
    auto guard = rt.enter();
    sdk.emplace(BasicSdk<held::Managers>::run(std::move(value)).value());
  }
  // Waits until the start-up update is done. That update needs replies from the sensor manager, so
  // holding its runtime earlier would stall the start itself.
  ASSERT_TRUE(sdk->address.blocking_send(sdk::command::GetSourceHandles{}).value().blocking_recv().ok());

  // The Sdk waits for the held sensor manager; then its mailbox is filled.
  std::promise<void> release;
  auto holding = held::sensor_runtime().spawn(held::hold(release.get_future().share()));
  const auto sensors = fake<test::FakeSensorManager>("sensors");
  const std::size_t sensor_room = sensors.capacity();
  auto count = sdk->address.blocking_send(sdk::command::GetSensorCount{}).value();
  // One place less in the sensor manager's mailbox means that the Sdk has forwarded GetSensorCount
  // and that it lies there unhandled. From then on the Sdk is waiting for that reply and takes
  // nothing from its own mailbox.
  ASSERT_TRUE(test::eventually([&] { return sensors.capacity() == sensor_room - 1; }));
  using S = SourceManagerEvent;
  // Sends until the mailbox refuses. SourceUpdated is used as filler because the Sdk publishes
  // nothing for it, so the number of fillers does not affect the events read at the end.
  while (sdk->address.try_do_send(S{S::SourceUpdated{99}}).ok()) {
  }

  // The source manager publishes two events, then ends.
  ASSERT_TRUE(held::source_events()->try_do_send(S{S::SourceTerminated{1}}).ok());
  // The lane accepts both events although the Sdk's mailbox behind it is full; they wait in the
  // lane for room.
  ASSERT_TRUE(held::source_events()->try_do_send(S{S::SourceTerminated{2}}).ok());
  ASSERT_TRUE(fake<test::FakeSourceManager>("sources").blocking_do_send(Signal::Terminate).ok());
  // The gate stays shut until the source manager has really ended, so that its end and its two
  // events are all pending before the Sdk moves again.
  ASSERT_TRUE(test::eventually([&] { return !capture.with_text("Actor sources stopped").empty(); }));

  // Lets the sensor manager answer, which completes the pending count and allows the Sdk to work
  // through its full mailbox.
  release.set_value();
  (void)holding.wait();
  ASSERT_TRUE(count.blocking_recv().ok());
  (void)sdk->handle.wait();
  // Publications pass through a lane of their own: wait for each, or for the
  // channel's end once the Sdk and its lanes are gone.
  EXPECT_EQ(events.blocking_recv(), SdkEvent::source_removed(1));
  EXPECT_EQ(events.blocking_recv(), SdkEvent::source_removed(2));
  // The holder is static and outlives the test, so it is emptied by hand; otherwise it would keep
  // a recipient of this Sdk.
  held::source_events().reset();
  test::current_script() = nullptr;
  log::set_filter("info");
}

}  // namespace
}  // namespace orvane
