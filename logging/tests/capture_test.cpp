// Capture sinks: what they see and when.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "orvane/logging/capture.hpp"
#include "orvane/logging/log.hpp"
#include "quiet_logging.hpp"

namespace orvane::log {
namespace {

using CaptureTest = test_support::QuietLogging;

// Checks which records a CaptureSink collects over its lifetime and that they arrive unaltered.
// The tests log through the macros, then read the sink back, using this helper to compare just the
// message texts in order.
std::vector<std::string> texts(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.text);
  return out;
}

TEST_F(CaptureTest, SinksSeeOnlyLinesWrittenWhileAlive) {
  using V = std::vector<std::string>;
  ORVANE_INFO("t", "before both");
  CaptureSink first;
  ORVANE_INFO("t", "one");
  // Held in an optional so that reset() can detach this sink while the first one goes on
  // collecting.
  std::optional<CaptureSink> second(std::in_place);
  ORVANE_INFO("t", "two");
  second.reset();
  ORVANE_INFO("t", "three");

  EXPECT_EQ(texts(first.records()), (V{"one", "two", "three"}));
  // The match is on any part of the text: "two" and "three" contain a "t", "one" does not.
  EXPECT_EQ(texts(first.with_text("t")), (V{"two", "three"}));
  EXPECT_EQ(texts(first.with_text("four")), V{});
  // Clearing drops the stored records but leaves the sink attached, so "four" still arrives.
  first.clear();
  ORVANE_INFO("t", "four");
  EXPECT_EQ(texts(first.records()), V{"four"});
}

TEST_F(CaptureTest, RecordsKeepLevelTargetAndTime) {
  set_filter("trace");
  CaptureSink sink;
  const auto before = std::chrono::system_clock::now();
  ORVANE_TRACE("actor::context", "Actor " + std::string("sources") + " started");
  const auto after = std::chrono::system_clock::now();
  const auto lines = sink.records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Trace);
  EXPECT_EQ(lines[0].target, "actor::context");
  EXPECT_EQ(lines[0].text, "Actor sources started");
  EXPECT_LE(before, lines[0].time);
  EXPECT_LE(lines[0].time, after);
}

}  // namespace
}  // namespace orvane::log
