// The folders the library takes from the platform (the log folder and the
// documents folder of the calibration look-up), and file names outside ASCII
// as a host hands them in: UTF-8 text that must reach the file system
// unchanged on every platform, and come back unchanged in log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../../tests/tools/sensor_capture.hpp"
#include "calibration/calibration_lookup.hpp"
#include "log_setup.hpp"
#include "orvane/logging/capture.hpp"
#include "orvane/runtime/utf8_path.hpp"
#include "orvane/test/eventually.hpp"
#include "platform/log_directory.hpp"
#include "platform/user_dirs.hpp"
#include "temporary_profile.hpp"
#include "velorin.h"

#ifndef _WIN32
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace orvane::cffi {
namespace {

namespace fs = std::filesystem;
using test::TemporaryProfile;
using orvane::test::eventually;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << utf8_text(path);
}

/// One sensor's traffic as a capture file's bytes.
std::string sensor_capture_bytes(const tools::SensorCapture& capture) {
  auto bytes = orvane::test::capture_header();
  for (std::size_t i = 0; i < capture.packet_count(); ++i) {
    orvane::test::append_record(bytes, tools::sensor_capture_record(capture, i));
  }
  return std::string(bytes.begin(), bytes.end());
}

TEST(UserFolders, LogAndDocumentsFoldersAreTheProfiles) {
  TemporaryProfile profile;
  const auto log_directory = platform::log_directory();
  ASSERT_TRUE(log_directory);
  EXPECT_EQ(log_directory->lexically_normal(), profile.log_directory().lexically_normal());
  const auto dirs = platform::user_dirs();
  ASSERT_TRUE(dirs);
  ASSERT_TRUE(dirs->documents);
  EXPECT_EQ(dirs->documents->lexically_normal(), profile.documents().lexically_normal());

  // The first candidate of the calibration look-up is the profile's own.
  fs::create_directories(profile.documents() / "Orvane");
  const auto candidates = candidate_directories(platform_places());
  ASSERT_TRUE(candidates.ok()) << report(candidates.error());
  ASSERT_FALSE(candidates->empty());
  EXPECT_EQ(candidates->front().lexically_normal(), (profile.documents() / "Orvane").lexically_normal());
}

TEST(UserFolders, LogSetUpCreatesTheFolderAndEmptiesTheFile) {
  TemporaryProfile profile;
  const fs::path log_file = profile.log_directory() / "sdk.log";
  ASSERT_FALSE(fs::exists(profile.log_directory().parent_path()));
  {
    LogGuard guard = set_up_logging();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(fs::is_regular_file(log_file));
  }
  write_file(log_file, "left over from an earlier run\n");
  {
    LogGuard guard = set_up_logging();
    ASSERT_TRUE(guard);
  }
  EXPECT_EQ(read_file(log_file), "");
}

#ifndef _WIN32
// Without a home directory there is no project directory, even where
// XDG_CACHE_HOME names one: the log set-up then reports "could not locate
// project directory". Run in a child that takes a user id with no entry in the
// user database and has HOME unset.
TEST(UserFolders, NoHomeDirectoryMeansNoLogDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a user id without a home";
  constexpr uid_t kNobodyKnown = 0x7ffffff0;
  if (::getpwuid(kNobodyKnown) != nullptr) GTEST_SKIP() << "the user database knows the test's user id";
  const fs::path cache = fs::temp_directory_path();
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::unsetenv("HOME");
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    if (::setuid(kNobodyKnown) != 0) ::_exit(2);
    ::_exit(platform::log_directory() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the user id cannot be taken here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a log directory was found without a home directory";
}
#endif

#ifdef _WIN32
// The known-folder calls report no folder that does not exist, as Windows
// does for a profile whose folder was removed.
TEST(UserFolders, FoldersThatDoNotExistAreNotReported) {
  TemporaryProfile profile;
  const fs::path gone = profile.root() / "gone";
  profile.set_local_app_data(gone);
  profile.set_documents(gone);
  EXPECT_FALSE(platform::log_directory());
  EXPECT_FALSE(set_up_logging());
  const auto dirs = platform::user_dirs();
  ASSERT_TRUE(dirs);
  EXPECT_FALSE(dirs->documents);
}
#endif

// A host's session in a profile whose every folder has a name outside ASCII:
// the log folder, the capture and the calibration file's folder.
TEST(NonAsciiPaths, CaptureCalibrationAndLogFile) {
  TemporaryProfile profile;
  tools::SensorCapture capture;
  capture.seconds = 0.5;
  const fs::path capture_path =
      profile.root() / fs::path(u8"Aufnahmen-録画") / fs::path(std::u8string(test::kNonAsciiName) + u8".pcap");
  write_file(capture_path, sensor_capture_bytes(capture));
  const fs::path calibration = profile.documents() / "Orvane" / ("calibration_" + std::to_string(capture.serial_number) + ".json");
  write_file(calibration, read_file(fs::path(ORVANE_CAL_TEST_DATA) / "qfx_calibration.json"));

  log::CaptureSink lines;
  ASSERT_EQ(OrvaneInitialize(), ORVANE_SUCCESS);
  std::atomic<std::size_t> frames{0};
  const OrvanePointsCallback count = [](std::uint64_t, std::int64_t, std::size_t n, const OrvanePointEx*, void* user) {
    if (n > 0) static_cast<std::atomic<std::size_t>*>(user)->fetch_add(1);
  };
  ASSERT_EQ(OrvaneListenFramesEx(ORVANE_FRAMES_BY_PARITY, count, &frames), ORVANE_SUCCESS);
  const std::string capture_text = utf8_text(capture_path);
  std::uint64_t handle = 0;
  ASSERT_EQ(OrvaneReplayLoadPcap(capture_text.c_str(), 0, &handle), ORVANE_SUCCESS);
  EXPECT_TRUE(eventually([&] { return OrvaneReplayIsFinished(handle) == 1; }));
  // Points that come before the sensor is set up make no frame; later ones do.
  EXPECT_TRUE(eventually([&] { return frames.load() >= 1; }));

  const std::string loading = "load calibration from " + utf8_text(calibration);
  EXPECT_TRUE(eventually([&] { return !lines.with_text(loading).empty(); })) << loading;
  EXPECT_TRUE(eventually([&] { return !lines.with_text("Finished indexing the file").empty(); }));
  EXPECT_TRUE(lines.with_text("Could not set calibration").empty());
  ASSERT_EQ(OrvaneDeinitialize(), ORVANE_SUCCESS);

  // Every line reached the file, with the names as UTF-8.
  const std::string log = read_file(profile.log_directory() / "sdk.log");
  EXPECT_NE(log.find(loading + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" is reading " + capture_text + "\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvane::cffi
