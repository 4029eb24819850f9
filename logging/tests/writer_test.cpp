// The stderr writer, end to end through spdlog.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "orvane/logging/log.hpp"
#include "orvane/logging/writer.hpp"
#include "quiet_logging.hpp"

namespace orvane::log {
namespace {

using WriterTest = test_support::QuietLogging;

// Standard error is captured around the logging calls and compared as a whole. The fixture starts
// with no writer, so a test that expects output has to select one first, and flush() must run
// before the captured text is read.
TEST_F(WriterTest, StderrGetsOneFormattedLinePerRecord) {
  set_writer_stderr();
  const auto span = make_span(Level::Error, "actor::actor", "Actor", {{"id", std::uint64_t{7}}, {"label", "w"}});
  ::testing::internal::CaptureStderr();
  {
    SpanGuard g(span);
    ORVANE_WARN("test::writer", "first");
    ORVANE_DEBUG("test::writer", "filtered out");
    ORVANE_ERROR("test::writer", "second");
  }
  flush();
  const std::string out = ::testing::internal::GetCapturedStderr();
  const std::regex expected(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}  WARN Actor\{id=7 label="w"\}: test::writer: first\n)"
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} ERROR Actor\{id=7 label="w"\}: test::writer: second\n)");
  // A full match, so an extra line, such as the Debug one, would fail it.
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

// An Error line passes the default filter, so the silence comes from the writer.
TEST_F(WriterTest, NoWriterWritesNothing) {
  set_writer_none();
  ::testing::internal::CaptureStderr();
  ORVANE_ERROR("test::writer", "dropped");
  flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace orvane::log
