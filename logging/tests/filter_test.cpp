// Which (level, target) lines each filter text lets through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "orvane/logging/capture.hpp"
#include "orvane/logging/log.hpp"
#include "quiet_logging.hpp"

namespace orvane::log {
namespace {

using test_support::QuietLogging;

// Tables of filter texts are applied row by row, and the outcome is read through enabled(),
// through the spans that make_span() returns, and through the lines a CaptureSink receives; strict
// checking goes through filter_error() and installs nothing. The filter is state shared between
// tests: set_filter() and init_from_env() replace it, and the fixture puts the default back after
// each test. A row must therefore install its own filter before it asks anything, and a test that
// installs none relies on the default of info.
struct Case {
  std::string text;
  Level level;
  std::string target;
  bool enabled;
};

// Lets a failed expectation print its row, since the table's line number is not part of the
// failure. It has to stay in the namespace of Case, where argument-dependent lookup from inside
// GoogleTest finds it. The last value prints as 1 or 0.
std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << '"' << c.text << "\" " << to_string(c.level) << ' ' << c.target << " -> " << c.enabled;
}

using FilterTest = QuietLogging;

// Matching goes by whole "::" segments. With "actor=trace,actor::context=error" the target
// actor::contexts starts with the text "actor::context", but an "s" follows instead of "::", so
// only actor applies and Trace passes. A target that no directive covers falls back to the bare
// level, or to info when there is none: "actor=debug" still admits Info for sdk but not Debug.
TEST_F(FilterTest, SpecsAdmitLevelsPerTarget) {
  const Case cases[] = {
      // Default: info.
      {"", Level::Error, "sdk", true},
      {"", Level::Info, "sdk", true},
      {"", Level::Debug, "sdk", false},
      // A bare level applies to every target.
      {"debug", Level::Debug, "sdk", true},
      {"debug", Level::Trace, "sdk", false},
      {"trace", Level::Trace, "actor::actor", true},
      {"off", Level::Error, "sdk", false},
      {"warn", Level::Info, "sdk", false},
      {"warn", Level::Warn, "sdk", true},
      // Level names: aliases, any case.
      {"warning", Level::Warn, "sdk", true},
      {"warning", Level::Info, "sdk", false},
      {"WaRn", Level::Warn, "sdk", true},
      {"DEBUG", Level::Debug, "sdk", true},
      {"err", Level::Error, "sdk", true},
      {"err", Level::Warn, "sdk", false},
      {"critical", Level::Error, "sdk", true},
      {"critical", Level::Warn, "sdk", false},
      // Targets cover their sub-targets at "::" boundaries only.
      {"actor=debug", Level::Debug, "actor", true},
      {"actor=debug", Level::Debug, "actor::context", true},
      {"actor=debug", Level::Debug, "actors", false},
      {"actor=debug", Level::Debug, "act", false},
      {"actor=debug", Level::Debug, "sdk", false},
      {"actor=debug", Level::Info, "sdk", true},
      {"actor=debug", Level::Debug, "ACTOR", false},
      // Target directives and a bare level, in either order.
      {"actor=debug,warn", Level::Debug, "actor::actor", true},
      {"actor=debug,warn", Level::Info, "sdk", false},
      {"warn,actor=debug", Level::Debug, "actor::actor", true},
      {"warn,actor=debug", Level::Warn, "sdk", true},
      // The longest matching target wins, whatever the order.
      {"actor=trace,actor::context=error", Level::Warn, "actor::context", false},
      {"actor=trace,actor::context=error", Level::Error, "actor::context::cron", true},
      {"actor=trace,actor::context=error", Level::Trace, "actor::actor", true},
      {"actor=trace,actor::context=error", Level::Trace, "actor::contexts", true},
      {"actor::context=error,actor=trace", Level::Warn, "actor::context", false},
      {"actor::context=error,actor=trace", Level::Trace, "actor", true},
      {"actor=off,debug", Level::Error, "actor::actor", false},
      {"actor=off,debug", Level::Debug, "sdk", true},
      // Later directives replace earlier ones.
      {"actor=debug,actor=error", Level::Warn, "actor", false},
      {"debug,info", Level::Debug, "sdk", false},
      // Malformed directives are dropped, the rest kept.
      {"actor=loud,debug", Level::Debug, "actor", true},
      {"=debug", Level::Debug, "sdk", false},
      {"a=b=c,trace", Level::Trace, "a", true},
      {"verbose", Level::Info, "sdk", true},
      {"verbose", Level::Debug, "sdk", false},
      {",,debug,,", Level::Debug, "sdk", true},
      {" actor = debug , warn ", Level::Debug, "actor", true},
      {" actor = debug , warn ", Level::Info, "sdk", false},
  };
  for (const auto& c : cases) {
    // Replaces the previous row's filter completely, so the rows do not depend on their order.
    set_filter(c.text);
    EXPECT_EQ(enabled(c.level, c.target), c.enabled) << c;
  }
}

// The strict counterpart of set_filter(): what that drops silently is reported here. Checking
// stops at the first bad directive in text order, so "info,a=loud,b=shout" names a=loud and says
// nothing of b=shout. Empty directives and spaces around names are not errors.
TEST_F(FilterTest, StrictCheckNamesTheFirstMalformedDirective) {
  struct CheckCase {
    std::string text;
    std::optional<std::string> error;
  };
  const CheckCase cases[] = {
      {"", std::nullopt},
      {",,debug,,", std::nullopt},
      {" actor = debug , warn ", std::nullopt},
      {"OFF,a::b=TRACE", std::nullopt},
      {"verbose", "invalid filter directive: verbose"},
      {"info,a=loud,b=shout", "invalid filter directive: a=loud"},
      {"=debug", "invalid filter directive: =debug"},
      {"a=b=c", "invalid filter directive: a=b=c"},
  };
  // An empty optional means the text was accepted; otherwise the message must match exactly,
  // including the directive as it was written.
  for (const auto& c : cases) EXPECT_EQ(filter_error(c.text), c.error) << c.text;
}

// An unset variable and an empty one both give the default. In the rows with invalid bytes "debug"
// comes first and is well formed by itself, so Debug staying disabled shows that the value is
// refused as a whole and not directive by directive. The last row has valid UTF-8 outside ASCII
// and must keep its "debug".
TEST_F(FilterTest, EnvironmentVariableSetsTheFilter) {
  struct EnvCase {
    std::optional<std::string> value;  // nullopt: unset
    Level level;
    bool enabled;
  };
  const EnvCase cases[] = {
      {std::nullopt, Level::Info, true},
      {std::nullopt, Level::Debug, false},
      {"", Level::Info, true},
      {"", Level::Debug, false},
      {"debug", Level::Debug, true},
      {"error", Level::Warn, false},
      // Not valid UTF-8: the whole value is ignored.
      {"debug,\xff", Level::Debug, false},
      {"debug,\xc0\xaf", Level::Debug, false},
      {"debug,\xed\xa0\x80", Level::Debug, false},
      {"debug,caf\xc3\xa9=error", Level::Debug, true},
  };
  for (const auto& c : cases) {
    // Removing the variable and setting it to "" are different states of the environment, so both
    // are tried.
    if (c.value) {
      ::setenv("SPDLOG_LEVEL", c.value->c_str(), 1);
    } else {
      ::unsetenv("SPDLOG_LEVEL");
    }
    // Carries the changed variable into the filter; without it enabled() would still answer for
    // the previous row.
    init_from_env();
    EXPECT_EQ(enabled(c.level, "sdk"), c.enabled) << (c.value ? *c.value : "<unset>") << ' ' << to_string(c.level);
  }
  ::unsetenv("SPDLOG_LEVEL");
}

// make_span() returns null when the filter rejects the span's level for its target. The same
// precedence holds as for lines: "actor=off,trace" refuses even an Error span for actor::actor,
// while "actor::actor=error,off" makes one despite the bare off.
TEST_F(FilterTest, SpansExistOnlyWhereTheirLevelIsEnabled) {
  struct SpanCase {
    std::string text;
    Level level;
    std::string target;
    bool made;
  };
  const SpanCase cases[] = {
      {"", Level::Error, "actor::actor", true},
      {"", Level::Debug, "actor::actor", false},
      {"off", Level::Error, "actor::actor", false},
      {"actor=off,trace", Level::Error, "actor::actor", false},
      {"actor=off,trace", Level::Trace, "sdk", true},
      {"actor::actor=error,off", Level::Error, "actor::actor", true},
  };
  for (const auto& c : cases) {
    set_filter(c.text);
    // The filter looks at the target, not at the span name "Actor".
    const auto span = make_span(c.level, c.target, "Actor", {{"id", std::uint64_t{1}}});
    EXPECT_EQ(span != nullptr, c.made) << c.text << ' ' << to_string(c.level) << ' ' << c.target;
  }
}

TEST_F(FilterTest, MacrosBuildTheTextOnlyWhenEnabled) {
  struct MacroCase {
    std::string text;
    Level level;
    bool written;
  };
  const MacroCase cases[] = {
      {"", Level::Error, true},  {"", Level::Warn, true},   {"", Level::Info, true},
      {"", Level::Debug, false}, {"", Level::Trace, false}, {"trace", Level::Trace, true},
      {"off", Level::Error, false},
  };
  // One sink serves all rows, so it is cleared before each one; otherwise the line counts would
  // add up.
  CaptureSink sink;
  for (const auto& c : cases) {
    set_filter(c.text);
    sink.clear();
    int built = 0;
    // Counts how often the macro evaluates its text argument. The count must be 0 when the level
    // is disabled, so costly texts cost nothing, and exactly 1 when enabled, which also catches a
    // macro that expands its argument twice.
    const auto text = [&built] {
      ++built;
      return std::string("a line");
    };
    // The level is part of each macro's name, so a level from the table has to be mapped to its
    // macro by hand.
    switch (c.level) {
      case Level::Error: ORVANE_ERROR("sdk", text()); break;
      case Level::Warn: ORVANE_WARN("sdk", text()); break;
      case Level::Info: ORVANE_INFO("sdk", text()); break;
      case Level::Debug: ORVANE_DEBUG("sdk", text()); break;
      case Level::Trace: ORVANE_TRACE("sdk", text()); break;
    }
    const auto lines = sink.records();
    EXPECT_EQ(built, c.written ? 1 : 0) << c.text << ' ' << to_string(c.level);
    // An assertion that ends the test, because lines[0] is read below and would be out of range on
    // an empty result.
    ASSERT_EQ(lines.size(), c.written ? 1u : 0u) << c.text << ' ' << to_string(c.level);
    if (c.written) {
      EXPECT_EQ(lines[0].level, c.level);
      EXPECT_EQ(lines[0].target, "sdk");
      EXPECT_EQ(lines[0].text, "a line");
    }
  }
}

// Calls emit() directly, past the check in the macros, to show that a caller who skips them still
// gets filtered. No filter is set here: the default of info drops the Debug line and keeps the
// other.
TEST_F(FilterTest, EmitAppliesTheFilterItself) {
  CaptureSink sink;
  emit(Level::Debug, "sdk", "dropped");
  emit(Level::Info, "sdk", "kept");
  const auto lines = sink.records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "kept");
}

}  // namespace
}  // namespace orvane::log
