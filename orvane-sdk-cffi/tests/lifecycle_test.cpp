// The library instance seen from inside: calls from a library thread, a
// deinitialization that meets an export still running with the instance, and
// the set-up of new sensors from the core's events.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "fifo/fifo_buffer.hpp"
#include "lifecycle.hpp"
#include "orvane/actor/signal.hpp"
#include "orvane/logging/capture.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/source/pcap/byte_source.hpp"
#include "orvane/test/eventually.hpp"
#include "orvane/test/held_call.hpp"
#include "orvane/test/latch.hpp"
#include "sdk_proxy.hpp"
#include "sensor_event_task.hpp"
#include "velorin.h"

namespace orvane::cffi {
namespace {

// Each test gets its own HOME, so the log file lands in a temporary directory.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velorin-lifecycle-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("SPDLOG_LEVEL");
    ASSERT_EQ(OrvaneInitialize(), ORVANE_SUCCESS);
  }
  void TearDown() override {
    if (OrvaneIsInitialized() != 0) OrvaneDeinitialize();
    std::filesystem::remove_all(home_);
  }

  std::filesystem::path home_;
};

TEST(RuntimeSizeTest, AtMostFourWorkersAndOneWhenUnknown) {
  const unsigned cases[][2] = {{0, 1}, {1, 1}, {2, 2}, {4, 4}, {5, 4}, {16, 4}};
  for (const auto& c : cases) EXPECT_EQ(runtime_worker_threads(c[0]), c[1]) << c[0];
}

struct FromLibraryThread {
  std::int32_t set_flags;
  std::int32_t initialize;
  std::int32_t deinitialize;
  std::uint32_t get_flags;
};

TEST_F(LifecycleTest, WaitingExportsAreRefusedOnALibraryThread) {
  log::CaptureSink capture;
  auto proxy = load_instance();
  ASSERT_TRUE(proxy);
  // As a callback would: on one of the runtime's worker threads.
  const auto seen = proxy->runtime->block_on([]() -> Task<FromLibraryThread> {
    co_return FromLibraryThread{OrvaneSetSdkControlFlags(0x07), OrvaneInitialize(), OrvaneDeinitialize(),
                                OrvaneGetSdkControlFlags()};
  }());
  proxy.reset();
  EXPECT_EQ(seen.set_flags, ORVANE_ERROR_GENERIC);
  EXPECT_EQ(seen.initialize, ORVANE_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(seen.deinitialize, ORVANE_ERROR_GENERIC);
  // Reading needs no wait and works; the refused set stored nothing.
  EXPECT_EQ(seen.get_flags, 0x12u);
  EXPECT_EQ(OrvaneIsInitialized(), 1);
  const auto refusals = capture.with_text("called on a library thread");
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0].level, log::Level::Error);
  EXPECT_EQ(refusals[0].target, "velorin");
  EXPECT_TRUE(refusals[0].text.starts_with("OrvaneSetSdkControlFlags: "));
  EXPECT_TRUE(refusals[1].text.starts_with("OrvaneDeinitialize: "));
  EXPECT_EQ(OrvaneDeinitialize(), ORVANE_SUCCESS);
}

// Sensors replaced faster than they can be set up: each handle queued since
// the task's last round is set up once, in the order it first came, unless
// its sensor was removed after.
TEST_F(LifecycleTest, EachNewSensorHandleQueuedMeanwhileIsSetUpOnce) {
  log::CaptureSink capture;
  auto proxy = load_instance();
  ASSERT_TRUE(proxy);
  auto [sender, events] = BoundedChannel<SdkEvent>::create(16);
  const SdkEvent queued[] = {SdkEvent::sensor_created(0xB2), SdkEvent::sensor_created(0xC3),
                             SdkEvent::sensor_created(0xA1), SdkEvent::sensor_created(0xB2),
                             SdkEvent::sensor_removed(0xB2), SdkEvent::source_added(3),
                             SdkEvent::sensor_created(0xB2), SdkEvent::sensor_removed(0xC3),
                             SdkEvent::sensor_created(0xA1)};
  for (const auto& event : queued) ASSERT_TRUE(sender.try_send(event).ok());
  { auto last = std::move(sender); }  // the task ends once it has taken them all
  auto task = proxy->runtime->spawn(sensor_event_task(std::move(events), *proxy->sdk_address));
  proxy.reset();
  ASSERT_TRUE(task.wait().ok());
  // No sensor exists: each set-up fails, with one line per handle.
  std::vector<std::string> failed;
  for (const auto& line : capture.with_text("Could not set calibration for sensor at ")) {
    failed.push_back(line.text.substr(0, line.text.find(':')));
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"Could not set calibration for sensor at 0x00000000000000B2",
                                              "Could not set calibration for sensor at 0x00000000000000A1"}));
}

TEST_F(LifecycleTest, AfterTheSdkStoppedRequestsFailAndDeinitializeStillSucceeds) {
  log::CaptureSink capture;
  {
    auto proxy = load_instance();
    ASSERT_TRUE(proxy);
    ASSERT_TRUE(proxy->sdk_address->blocking_do_send(Signal::Terminate).ok());
    while (!proxy->sdk_address->is_closed()) std::this_thread::yield();
  }
  EXPECT_EQ(OrvaneSetSdkControlFlags(0x07), ORVANE_ERROR_GENERIC);
  // The word is stored although no sensor could be asked.
  EXPECT_EQ(OrvaneGetSdkControlFlags(), 0x07u);
  const auto failures = capture.with_text("OrvaneSetSdkControlFlags: ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].text, "OrvaneSetSdkControlFlags: could not send message");
  EXPECT_EQ(OrvaneDeinitialize(), ORVANE_SUCCESS);
  EXPECT_EQ(OrvaneIsInitialized(), 0);
}

// A host that calls on after the core has gone gets each export's own failure code.
TEST_F(LifecycleTest, EachExportGivesItsOwnFailureCodeOnceTheSdkHasStopped) {
  {
    auto proxy = load_instance();
    ASSERT_TRUE(proxy);
    ASSERT_TRUE(proxy->sdk_address->blocking_do_send(Signal::Terminate).ok());
    while (!proxy->sdk_address->is_closed()) std::this_thread::yield();
  }
  const OrvaneParserCallback on_packet = [](uint64_t, int64_t, const uint8_t*, size_t, void*) {};
  const OrvaneSensorInfoCallback on_info = [](uint64_t, const OrvaneSensorInformation*, void*) {};
  const OrvanePointsCallback on_points = [](uint64_t, int64_t, size_t, const OrvanePointEx*, void*) {};
  const OrvanePanicCallback on_panic = [](uint64_t, const OrvanePanicMessage*, void*) {};
  OrvaneSensorInformation info{};
  std::uint64_t handle = 0;
  const struct {
    const char* name;
    std::int64_t code;
    std::int64_t expected;
  } cases[] = {
      {"OrvaneRegisterParser", OrvaneRegisterParser(on_packet, nullptr), ORVANE_ERROR_GENERIC},
      {"OrvaneListenSensorInfo", OrvaneListenSensorInfo(on_info, nullptr), ORVANE_ERROR_SENSOR_NOT_FOUND},
      {"OrvaneListenPointsEx", OrvaneListenPointsEx(on_points, nullptr), ORVANE_ERROR_GENERIC},
      {"OrvaneListenFramesEx", OrvaneListenFramesEx(0, on_points, nullptr), ORVANE_ERROR_GENERIC},
      {"OrvaneListenPanic", OrvaneListenPanic(on_panic, nullptr), ORVANE_ERROR_GENERIC},
      {"OrvaneEnableFrameFifoEx", OrvaneEnableFrameFifoEx(0, 3), ORVANE_ERROR_GENERIC},
      {"OrvaneGetSensorCount", OrvaneGetSensorCount(), ORVANE_ERROR_SENSOR_NOT_FOUND},
      {"OrvaneGetSensorInformation", OrvaneGetSensorInformation(1, &info), ORVANE_ERROR_SENSOR_NOT_FOUND},
      {"OrvaneStartNetworking", OrvaneStartNetworking(), ORVANE_ERROR_COMMUNICATION},
      {"OrvaneReplayLoadPcap", OrvaneReplayLoadPcap("any.pcap", 0, &handle), ORVANE_ERROR_FILE_IO},
      {"OrvaneReplayIsFinished", OrvaneReplayIsFinished(1), ORVANE_ERROR_FILE_IO},
  };
  for (const auto& c : cases) EXPECT_EQ(c.code, c.expected) << c.name;
  EXPECT_EQ(OrvaneDeinitialize(), ORVANE_SUCCESS);
}

// Whichever comes first: deinitialization starts waiting, or it returns.
struct DeinitializeProgress {
  std::mutex mutex;
  std::condition_variable cv;
  bool waiting = false;
  bool returned = false;
};
DeinitializeProgress* progress = nullptr;

TEST_F(LifecycleTest, DeinitializeWaitsForAnExportStillHoldingTheInstance) {
  DeinitializeProgress seen;
  progress = &seen;
  deinitialize_wait_hook = [] {
    std::lock_guard lock(progress->mutex);
    progress->waiting = true;
    progress->cv.notify_all();
  };
  // What an export holds while it runs.
  auto in_flight = load_instance();
  ASSERT_TRUE(in_flight);
  std::int32_t result = 1;
  std::thread host([&] {
    result = OrvaneDeinitialize();
    std::lock_guard lock(seen.mutex);
    seen.returned = true;
    seen.cv.notify_all();
  });
  {
    std::unique_lock lock(seen.mutex);
    seen.cv.wait(lock, [&] { return seen.waiting || seen.returned; });
    EXPECT_TRUE(seen.waiting);
    EXPECT_FALSE(seen.returned);
  }
  if (seen.waiting) {
    // The slot is empty already; new calls find no instance, while the running
    // export still has a whole instance to work with.
    EXPECT_EQ(OrvaneIsInitialized(), 0);
    EXPECT_EQ(OrvaneSetSdkControlFlags(1), ORVANE_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(in_flight->control_flags.load(), 0x12u);
    EXPECT_FALSE(in_flight->sdk_address->is_closed());
  }
  in_flight.reset();
  host.join();
  deinitialize_wait_hook = nullptr;
  progress = nullptr;
  EXPECT_EQ(result, ORVANE_SUCCESS);
}

/// Opens that fail at once, but for the one that the kernel holds up, as on a
/// file system that stopped answering, until the test lets it fail too.
struct StuckOpen : test::HeldCall {
  explicit StuckOpen(int held) : held_call(held) {}
  int held_call;  // 1: the first open of the capture
  std::atomic<int> calls{0};

  static Result<std::unique_ptr<ByteSource>, IoError> open(const std::filesystem::path&) {
    if (++current->calls == current->held_call) current->hold();
    return err(IoError(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  static inline StuckOpen* current = nullptr;
};

// The call that loads the capture waits for it, nothing else does, and it
// fails once the library is deinitialized, be it held up in its own first
// open of the capture or in the core's.
TEST_F(LifecycleTest, ALoadHeldUpInTheKernelHoldsUpNeitherOtherCallsNorTheDeinitializeAndFails) {
  const struct {
    int held_call;
    bool others_answer;
    const char* failure;
  } cases[] = {
      {1, true, "the library was deinitialized while the capture was opening: "},
      {2, false, "stopped waiting for the capture to open: the runtime is stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held_call);
    if (OrvaneIsInitialized() == 0) {
      ASSERT_EQ(OrvaneInitialize(), ORVANE_SUCCESS);
    }
    log::CaptureSink capture;
    StuckOpen stuck(c.held_call);
    StuckOpen::current = &stuck;
    orvane::testing::set_file_opener(&StuckOpen::open);
    const std::string path = (home_ / "hung.pcap").string();
    std::int32_t loaded = ORVANE_SUCCESS;
    std::uint64_t handle = 0;
    std::thread host([&] { loaded = OrvaneReplayLoadPcap(path.c_str(), 0, &handle); });
    stuck.entered.wait();

    if (c.others_answer) {
      EXPECT_EQ(OrvaneGetSensorCount(), 0);
      EXPECT_EQ(OrvaneReplayUnloadAll(), ORVANE_SUCCESS);
    }
    EXPECT_EQ(OrvaneDeinitialize(), ORVANE_SUCCESS);
    host.join();
    EXPECT_EQ(loaded, ORVANE_ERROR_FILE_IO);
    const auto failures = capture.with_text("OrvaneReplayLoadPcap: ");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].text.find(c.failure), std::string::npos) << failures[0].text;

    // The open ends after the library, on the thread it was left on.
    stuck.release.count_down();
    stuck.left.wait();
    orvane::testing::set_file_opener(nullptr);
    StuckOpen::current = nullptr;
  }
}

/// Counts the opens of capture files and lets each go on to the system.
struct CountedOpen {
  static inline std::atomic<int> calls{0};
  static Result<std::unique_ptr<ByteSource>, IoError> open(const std::filesystem::path& path) {
    ++calls;
    return open_system_file(path);
  }
};

// A load waits on the capture's file only where it has to: on a library
// thread it is refused before the file is opened, and a capture already
// loaded is not opened again.
TEST_F(LifecycleTest, ALoadOpensTheCaptureOnlyWhereItHasTo) {
  const std::filesystem::path path = home_ / "empty.pcap";
  {
    // A capture's header without records: magic, version 2.4, snap length, Ethernet.
    const unsigned char header[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0,    0,
                                      0,    0,    0,    0,    0, 0, 1, 0, 1, 0, 0, 0};
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(header), sizeof header);
  }
  const std::uint32_t flags = ORVANE_PCAP_START_PAUSED | ORVANE_PCAP_START_WITHOUT_INDEX;
  CountedOpen::calls = 0;
  orvane::testing::set_file_opener(&CountedOpen::open);
  log::CaptureSink capture;
  std::uint64_t handle = 0;
  {
    auto proxy = load_instance();
    ASSERT_TRUE(proxy);
    const auto refused = proxy->runtime->block_on(
        [&]() -> Task<std::int32_t> { co_return OrvaneReplayLoadPcap(path.string().c_str(), flags, &handle); }());
    EXPECT_NE(refused, ORVANE_SUCCESS);
  }
  EXPECT_EQ(CountedOpen::calls.load(), 0);
  EXPECT_EQ(capture.with_text("called on a library thread").size(), 1u);

  ASSERT_EQ(OrvaneReplayLoadPcap(path.string().c_str(), flags, &handle), ORVANE_SUCCESS);
  const int opened = CountedOpen::calls.load();
  EXPECT_GE(opened, 1);
  std::uint64_t again = 0;
  EXPECT_EQ(OrvaneReplayLoadPcap(path.string().c_str(), flags, &again), ORVANE_SUCCESS);
  EXPECT_EQ(again, handle);
  EXPECT_EQ(CountedOpen::calls.load(), opened);
  orvane::testing::set_file_opener(nullptr);
}

// A take waiting without a time-out when another thread disables the FIFO
// ends with "not enabled" instead of waiting for a later enable.
TEST_F(LifecycleTest, DisablingTheFrameFifoEndsATakeWaitingWithoutLimit) {
  ASSERT_EQ(OrvaneEnableFrameFifoEx(ORVANE_FRAMES_BY_PARITY, 2), ORVANE_SUCCESS);
  auto proxy = load_instance();
  ASSERT_TRUE(proxy);
  std::atomic<std::int32_t> taken{1};
  std::thread host([&] {
    OrvaneFrameRecord record{};
    taken.store(OrvaneFrameFifoExGet(&record, 0));
  });
  const bool blocked = test::eventually([&] { return proxy->fifo->waiting_takes() == 1; });
  EXPECT_TRUE(blocked);
  EXPECT_EQ(OrvaneDisableFrameFifoEx(), ORVANE_SUCCESS);
  // Ended on every path: a take still waiting would hold up the join.
  if (!test::eventually([&] { return taken.load() != 1; })) proxy->fifo->close();
  host.join();
  EXPECT_EQ(taken.load(), ORVANE_ERROR_NOT_ENABLED);
}

}  // namespace
}  // namespace orvane::cffi
