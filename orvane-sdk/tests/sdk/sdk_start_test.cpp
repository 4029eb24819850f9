// The root actor with the real managers: the start and stop order as the log
// shows it, the parsers the `init_list` starts, and the starts it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "orvane/logging/capture.hpp"
#include "orvane/logging/filter.hpp"
#include "orvane/test/log_order.hpp"
#include "orvane/sdk/sdk.hpp"

namespace orvane {
namespace {

using Strings = std::vector<std::string>;

class SdkStartTest : public ::testing::Test {
 protected:
  SdkStartTest() { log::set_filter("debug"); }
  ~SdkStartTest() override { log::set_filter("info"); }

  Result<Spawned<Sdk>, SdkError> run(const std::string& text) {
    auto guard = rt_.enter();
    return Sdk::run(Sdk(parse_config_toml(text).value()));
  }

  static void stop(Spawned<Sdk>& sdk) {
    ASSERT_TRUE(sdk.address.blocking_do_send(Signal::Terminate).ok());
    (void)sdk.handle.wait();
  }

  /// The labels of the actors created, in order.
  Strings created() const {
    Strings out;
    for (const auto& r : capture_.records()) {
      if (r.text.starts_with("Actor ") && r.text.ends_with(" created")) out.push_back(r.text.substr(6, r.text.size() - 14));
    }
    return out;
  }

  /// Each of `texts` was logged, in this order.
  void expect_in_order(const Strings& texts) const { orvane::test::expect_logged_in_order(capture_, texts); }

  log::CaptureSink capture_;
  Runtime rt_{Runtime::Options{"sdk-start", 2}};
};

TEST_F(SdkStartTest, StartsInOrderAndStopsSourcesParsersSensors) {
  auto sdk = run("[sdk]\nallow_no_source = true\n");
  ASSERT_TRUE(sdk.ok()) << report(sdk.error());
  // Every parser exists when run returns: the default list, without a `parser` table.
  EXPECT_EQ(created(), (Strings{"sdk", "sources", "parsers", "hrad", "infz", "srax", "stdv", "sensors"}));
  auto count = sdk->address.blocking_send(sdk::command::GetSensorCount{}).value().blocking_recv().value();
  ASSERT_TRUE(count.ok()) << report(count.error());
  EXPECT_EQ(count.value(), 0u);
  expect_in_order({"Actor sensors created", "Sdk is ready", "Actor sdk started"});
  stop(*sdk);
  expect_in_order({"Actor sources stopped", "Actor parsers stopped", "Actor sensors stopped", "Sdk stopped"});
}

// While an update adds sources, the source manager reports each new one to
// the parser and sensor managers, and the parser manager answers with
// requests to the source manager: neither side may wait for the other's room.
// Each manager is built with the Sdk as its supervisor and, for the source and
// sensor managers, as its first observer, before its "created" line: the first
// lines inside a manager's span show that order.
TEST_F(SdkStartTest, EachManagerLogsItsSupervisorAndObserverBeforeItsCreatedLine) {
  auto sdk = run("[sdk]\nallow_no_source = true\n");
  ASSERT_TRUE(sdk.ok()) << report(sdk.error());
  const std::string id = std::to_string(sdk->address.index());
  const std::string supervisor = "Set Actor " + id + " as supervisor";
  const std::string observer = "Register Actor " + id + " as observer";
  const struct {
    const char* label;
    Strings first_lines;
  } cases[] = {
      {"sources", {supervisor, observer, "Actor sources created"}},
      {"parsers", {supervisor, "Actor parsers created"}},
      {"sensors", {supervisor, observer, "Actor sensors created"}},
  };
  const auto records = capture_.records();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Strings got;
    for (const auto& r : records) {
      if (got.size() == c.first_lines.size()) break;
      if (log::field_str(r, "Actor", "label") == std::optional<std::string>(c.label)) got.push_back(r.text);
    }
    EXPECT_EQ(got, c.first_lines);
  }
  stop(*sdk);
}

TEST_F(SdkStartTest, AnUpdateThatAddsManySourcesIsAnswered) {
  auto sdk = run("[sdk]\nallow_no_source = true\n");
  ASSERT_TRUE(sdk.ok()) << report(sdk.error());
  constexpr std::size_t kSources = 24;
  std::string text = "[sdk]\nallow_no_source = true\n";
  for (std::size_t i = 0; i < kSources; ++i) text += "\n[[sdk.source]]\ntype = \"network\"\nip = \"127.0.0.1\"\nport = 0\n";
  const Address<Sdk> address = sdk->address;
  std::promise<bool> answered;
  auto reply = answered.get_future();
  std::thread caller([&] {
    auto sent = address.blocking_send(sdk::command::Update{text});
    answered.set_value(sent.ok() && sent.value().blocking_recv().ok());
  });
  if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the update was never answered";
    // The managers wait on each other for good; nothing can be stopped.
    std::_Exit(1);
  }
  caller.join();
  EXPECT_TRUE(reply.get());
  auto handles = address.blocking_send(sdk::command::GetSourceHandles{}).value().blocking_recv().value();
  ASSERT_TRUE(handles.ok()) << report(handles.error());
  EXPECT_EQ(handles.value().size(), kSources);
  stop(*sdk);
}

TEST_F(SdkStartTest, TheInitListNamesTheParsersOnceEach) {
  const struct {
    const char* parser;
    Strings parsers;
  } cases[] = {
      {"[sdk.parser]\ninit_list = ['zenth', 'STDV', 'hlz4', 'HRAD']\n", {"stdv", "hrad"}},
      {"[sdk.parser]\ninit_list = ['pibo', 'Adcp', 'ADCS', 'panc', 'infz', 'srax']\n",
       {"stdv", "adcp", "adcs", "panc", "infz", "srax"}},
      {"[sdk.parser]\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parser);
    capture_.clear();
    auto sdk = run(std::string("[sdk]\nallow_no_source = true\n") + c.parser);
    ASSERT_TRUE(sdk.ok()) << report(sdk.error());
    Strings expected{"sdk", "sources", "parsers"};
    expected.insert(expected.end(), c.parsers.begin(), c.parsers.end());
    expected.push_back("sensors");
    auto got = created();
    // Parsers start in an order of their own; the set and the count are what the list decides.
    std::sort(got.begin() + 3, got.end() - 1);
    std::sort(expected.begin() + 3, expected.end() - 1);
    EXPECT_EQ(got, expected);
    stop(*sdk);
  }
}

TEST_F(SdkStartTest, AParserTableItCannotUseFailsTheStartBeforeAnySdkTask) {
  const struct {
    const char* text;
    const char* innermost;
  } cases[] = {
      {"[sdk]\nallow_no_source = true\n[sdk.parser]\ninit_list = ['INFZ', 'Bogus']\n", "unrecognized parser: bogus"},
      {"[sdk]\nallow_no_source = true\nparser = 5\n",
       "invalid type: integer `5`, expected struct ParserManagerConfig at line 2, column 10: parser = 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    capture_.clear();
    auto sdk = run(c.text);
    ASSERT_FALSE(sdk.ok());
    EXPECT_EQ(sdk.error().kind(), SdkErrorKind::StartParserManagerFailed);
    const Error* innermost = &sdk.error();
    while (innermost->cause() != nullptr) innermost = innermost->cause();
    EXPECT_EQ(innermost->message(), c.innermost);
    EXPECT_TRUE(report(sdk.error()).starts_with("could not start parser manager: ")) << report(sdk.error());
    EXPECT_TRUE(capture_.with_text("Actor sdk started").empty());
    EXPECT_TRUE(capture_.with_text("Sdk is ready").empty());
  }
}

}  // namespace
}  // namespace orvane
