// The log file writer: what reaches the file, in which form, and when.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "orvane/logging/file_log.hpp"
#include "orvane/logging/log.hpp"
#include "quiet_logging.hpp"

namespace orvane::log {
namespace {

// Runs FileLog against real files in a fresh temporary directory per test and reads them back line
// by line. Lines pass from the macros through the installed writer's queue to its thread, so a
// test must either destroy the log or flush before it looks at the file. Destroying the log also
// uninstalls it if it is still the current writer.
class FileLogTest : public test_support::QuietLogging {
 protected:
  void SetUp() override {
    QuietLogging::SetUp();
    std::string pattern = (std::filesystem::temp_directory_path() / "file-log-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    QuietLogging::TearDown();
  }

  static std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::filesystem::path dir_;
};

TEST_F(FileLogTest, LinesCarryTimeLevelAndSpansButNoTarget) {
  const auto path = dir_ / "sdk.log";
  std::error_code error;
  auto log = FileLog::open(path, error);
  ASSERT_TRUE(log) << error.message();
  log->install();
  const auto span = make_span(Level::Error, "actor::actor", "Actor", {{"id", std::uint64_t{4}}, {"label", "sdk"}});
  {
    SpanGuard entered(span);
    ORVANE_INFO("sdk::sdk", "Sdk stopped");
  }
  ORVANE_WARN("velorin", "plain");
  // Destroying the log drains the queue and joins the writer thread, so the file is complete
  // before it is read.
  log.reset();
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 2u);
  // Two spaces precede INFO: the separator and the padding to five columns. The target "sdk::sdk"
  // must not show up.
  const std::regex first(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}  INFO Actor\{id=4 label="sdk"\}: Sdk stopped)");
  const std::regex second(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}  WARN plain)");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], second)) << lines[1];
}

TEST_F(FileLogTest, OpeningTruncatesAndAnotherLogTakesOverTheProcess) {
  const auto first_path = dir_ / "first.log";
  const auto second_path = dir_ / "second.log";
  { std::ofstream(first_path) << "left over from an earlier run\n"; }
  std::error_code error;
  auto first = FileLog::open(first_path, error);
  ASSERT_TRUE(first);
  // Opening alone has already emptied the file, before anything is installed or written.
  EXPECT_TRUE(lines_of(first_path).empty());
  first->install();
  ORVANE_INFO("t", "to the first");
  first.reset();
  // Without an installed log the line goes nowhere.
  ORVANE_INFO("t", "to nobody");
  auto second = FileLog::open(second_path, error);
  ASSERT_TRUE(second);
  second->install();
  ORVANE_INFO("t", "to the second");
  second.reset();
  const auto first_lines = lines_of(first_path);
  const auto second_lines = lines_of(second_path);
  ASSERT_EQ(first_lines.size(), 1u);
  EXPECT_TRUE(first_lines[0].ends_with("to the first"));
  ASSERT_EQ(second_lines.size(), 1u);
  EXPECT_TRUE(second_lines[0].ends_with("to the second"));
}

TEST_F(FileLogTest, FlushWritesEverythingQueuedWhileTheWriterRuns) {
  const auto path = dir_ / "sdk.log";
  std::error_code error;
  auto log = FileLog::open(path, error);
  ASSERT_TRUE(log);
  log->install();
  for (int i = 0; i < 1000; ++i) ORVANE_INFO("t", "line " + std::to_string(i));
  // The log stays open here, so it is this call, not the destructor, that must get every line
  // accepted so far into the file before returning.
  flush();
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_TRUE(lines.back().ends_with("line 999"));
  // A full queue drops lines rather than waiting, so the count of 1000 above holds only if none
  // were refused.
  EXPECT_EQ(log->dropped(), 0u);
}

TEST_F(FileLogTest, ReleasingAnUninstalledLogLeavesTheInstalledOne) {
  std::error_code error;
  auto installed = FileLog::open(dir_ / "installed.log", error);
  auto other = FileLog::open(dir_ / "other.log", error);
  ASSERT_TRUE(installed && other);
  other->install();
  // This takes over from the other log, which is then open but no longer in use.
  installed->install();
  // The destructor clears the current writer only if it is its own. Here it is not, so the next
  // line must still reach installed.log.
  other.reset();
  ORVANE_INFO("t", "still written");
  installed.reset();
  EXPECT_EQ(lines_of(dir_ / "installed.log").size(), 1u);
  EXPECT_TRUE(lines_of(dir_ / "other.log").empty());
}

TEST_F(FileLogTest, UnopenableFileGivesTheSystemError) {
  std::error_code error;
  // The parent directory does not exist, so creating the file fails, and open() must pass on that
  // errno instead of a general I/O error.
  auto log = FileLog::open(dir_ / "missing" / "sdk.log", error);
  EXPECT_FALSE(log);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace orvane::log
