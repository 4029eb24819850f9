// The text of a line: timestamp, level, spans, target, text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

#include "orvane/logging/capture.hpp"
#include "orvane/logging/log.hpp"
#include "orvane/logging/record.hpp"
#include "quiet_logging.hpp"

namespace orvane::log {
namespace {

using namespace std::chrono;
using FormatTest = test_support::QuietLogging;

// Runs the body with the local time zone set to UTC, so local times are known.
class UtcZone {
 public:
  // Switches the whole process to UTC. tzset() makes the C library read the changed TZ, so it has
  // to follow setenv().
  UtcZone() {
    // The value is copied into a string because the pointer from getenv() may no longer be valid
    // once setenv() has run.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Puts the earlier zone back, including the case that TZ was not set at all. This also undoes a
  // zone that a test set on top of UTC during the object's life.
  ~UtcZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset, which is not the same as TZ set to an empty text.
  std::optional<std::string> saved_;
};

// Adds the time of day to midnight UTC, so the printed digits equal the arguments only while the
// local zone is UTC: 9h, 1min, 2s and 123456us give 09:01:02.123456.
system_clock::time_point at(sys_days day, hours h, minutes m, seconds s, microseconds us) {
  return system_clock::time_point(day) + h + m + s + us;
}

// The time is the current one, so only its shape can be checked. Two spaces stand before INFO
// because level names are right-aligned to five characters.
TEST_F(FormatTest, LiveLinesStartWithALocalTimestamp) {
  CaptureSink sink;
  ORVANE_INFO("sdk", "Sdk is ready");
  const auto lines = sink.records();
  ASSERT_EQ(lines.size(), 1u);
  const std::regex shape(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}  INFO sdk: Sdk is ready$)");
  EXPECT_TRUE(std::regex_match(format_line(lines[0]), shape)) << format_line(lines[0]);
}

// Numbers in span fields are bare and texts are quoted, with quotes, backslashes and control
// characters escaped. Spans are joined by ":", and one without fields shows no braces, as in
// "Bare:Actor{...}: ".
TEST_F(FormatTest, Lines) {
  UtcZone utc;
  const auto t = at(2026y / 12 / 12, 9h, 1min, 2s, 123456us);
  const SpanRecord actor{"Actor", {{"id", std::uint64_t{3}}, {"label", "sources"}}};
  // The largest 64-bit unsigned value; going through a signed or floating-point type would change
  // its digits.
  const SpanRecord step{"Step", {{"n", std::uint64_t{18446744073709551615u}}}};
  const SpanRecord bare{"Bare", {}};
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the "f" would become part of it.
  const SpanRecord odd{"Odd", {{"text", "a\"b\\c\nd\te\x01" "f\x7f"}, {"empty", ""}}};

  struct Case {
    Record record;
    std::string line;
  };
  const Case cases[] = {
      {{Level::Debug, "actor::actor", "Actor sources created", {actor}, t},
       R"(2026-12-12 09:01:02.123456 DEBUG Actor{id=3 label="sources"}: actor::actor: Actor sources created)"},
      {{Level::Error, "sdk", "x", {}, t}, "2026-12-12 09:01:02.123456 ERROR sdk: x"},
      {{Level::Warn, "sdk", "x", {}, t}, "2026-12-12 09:01:02.123456  WARN sdk: x"},
      {{Level::Info, "sdk", "x", {}, t}, "2026-12-12 09:01:02.123456  INFO sdk: x"},
      {{Level::Trace, "sdk", "", {}, t}, "2026-12-12 09:01:02.123456 TRACE sdk: "},
      {{Level::Info, "t", "x", {actor, step}, t},
       R"(2026-12-12 09:01:02.123456  INFO Actor{id=3 label="sources"}:Step{n=18446744073709551615}: t: x)"},
      {{Level::Info, "t", "x", {bare, actor}, t},
       R"(2026-12-12 09:01:02.123456  INFO Bare:Actor{id=3 label="sources"}: t: x)"},
      {{Level::Info, "t", "x", {odd}, t},
       R"(2026-12-12 09:01:02.123456  INFO Odd{text="a\"b\\c\nd\te\u{1}f\u{7f}" empty=""}: t: x)"},
      // Fractions are padded to six digits; whole seconds show six zeros.
      {{Level::Info, "t", "x", {}, at(2026y / 1 / 2, 3h, 4min, 5s, 6us)}, "2026-01-02 03:04:05.000006  INFO t: x"},
      {{Level::Info, "t", "x", {}, at(1999y / 12 / 31, 23h, 59min, 59s, 0us)}, "1999-12-31 23:59:59.000000  INFO t: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(c.record), c.line);
}

// A text from outside (a host's path, a file, a packet) stays within its own
// line: control characters are escaped, everything else is kept as it is.
TEST_F(FormatTest, ControlCharactersOfTheTextAreEscaped) {
  UtcZone utc;
  const auto t = at(2026y / 12 / 12, 9h, 1min, 2s, 123456us);
  // Unlike in span fields, quotes and backslashes stay as they are, and so do bytes that are not
  // valid UTF-8. The NUL is added as a one-character string, since a plain literal would end there
  // when converted to std::string.
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"a\n2026-12-12 09:01:02.123456 ERROR forged", R"(a\n2026-12-12 09:01:02.123456 ERROR forged)"},
      {"cr\rtab\tnul" + std::string(1, '\0') + "esc\x1b[2Jdel\x7f", R"(cr\rtab\tnul\0esc\u{1b}[2Jdel\u{7f})"},
      {"\n", R"(\n)"},
      {R"(C:\Users\a "b".pcap)", R"(C:\Users\a "b".pcap)"},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xff", "caf\xc3\xa9 \xe2\x80\xa8 \xff"},
  };
  for (const auto& c : cases) {
    const Record r{Level::Error, "velorin", c.text, {}, t};
    EXPECT_EQ(format_line(r), "2026-12-12 09:01:02.123456 ERROR velorin: " + c.shown);
    // The file form escapes the text in the same way but leaves out the target.
    EXPECT_EQ(format_file_line(r), "2026-12-12 09:01:02.123456 ERROR " + c.shown);
  }
}

// UtcZone serves here to restore TZ afterwards; its UTC is replaced at once. 21:30 UTC plus five
// hours is 02:30 the next day, which also moves the month and the year.
TEST_F(FormatTest, TimestampsAreLocalTime) {
  UtcZone utc;
  ::setenv("TZ", "XST-5", 1);  // five hours east of UTC, no daylight saving
  ::tzset();
  const Record r{Level::Info, "t", "x", {}, at(2026y / 12 / 31, 21h, 30min, 0s, 1us)};
  EXPECT_EQ(format_line(r), "2027-01-01 02:30:00.000001  INFO t: x");
}

}  // namespace
}  // namespace orvane::log
