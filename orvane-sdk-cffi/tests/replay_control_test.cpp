// Driving a file source as the replay exports do, on generated captures.
#include "replay/replay_control.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <limits>

#include "capture_writer.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/test/eventually.hpp"

namespace orvane::cffi::replay {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// The limit is pinned to the nanosecond: an entry 300'000'011 ns old still counts as fresh, and
// one nanosecond more makes it stale. A negative age counts as fresh too, so a clock reading taken
// just before the entry was stored does not force a new request.
TEST(PositionCache, FreshnessWindow) {
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  struct Case {
    std::chrono::nanoseconds after;
    bool fresh;
  };
  const Case cases[] = {
      {std::chrono::nanoseconds(0), true},
      {std::chrono::nanoseconds(300'000'000), true},
      {std::chrono::nanoseconds(300'000'011), true},
      {std::chrono::nanoseconds(300'000'012), false},
      {std::chrono::seconds(1), false},
      {std::chrono::nanoseconds(-1), true},  // the clock reads earlier than the entry
  };
  for (const Case& c : cases) EXPECT_EQ(position_is_fresh(t0, t0 + c.after), c.fresh) << c.after.count();
}

// wait_for_length gets two callables, one that requests the length and one that pauses between
// requests and returns false to give up. With two refusals, requests 1 and 2 are refused, request
// 3 brings 42, and two pauses were made. No pause follows the last attempt, so a capture that is
// never indexed costs LENGTH_ATTEMPTS - 1 pauses.
TEST(CaptureLength, WaitsForTheIndexAtMostTheAttempts) {
  struct Case {
    const char* name;
    int refusals;       ///< NotIndexed replies before the length
    bool transport;     ///< the request itself fails on the first attempt
    int stop_at_pause;  ///< the pause that finds the library stopping (0: none)
    std::int64_t expected;
    const char* error;
    int pauses;
  };
  const Case cases[] = {
      {"at once", 0, false, 0, 42, "", 0},
      {"after two refusals", 2, false, 0, 42, "", 2},
      {"on the last attempt", LENGTH_ATTEMPTS - 1, false, 0, 42, "", LENGTH_ATTEMPTS - 1},
      {"never indexed", LENGTH_ATTEMPTS, false, 0, 0, "could not index pcap file", LENGTH_ATTEMPTS - 1},
      {"source gone", 0, true, 0, 0, "channel closed", 0},
      {"library stopping", LENGTH_ATTEMPTS, false, 3, 0,
       "the library was deinitialized while the capture was being indexed", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int requests = 0;
    int pauses = 0;
    // The outer Result tells whether the request reached the source, the inner one what the source
    // replied. Only a refusal in the inner one is worth another attempt; an outer error ends the
    // wait at once, without a pause.
    auto length = wait_for_length(
        [&]() -> Result<Result<std::int64_t, SourceError>, BoxedError> {
          ++requests;
          if (c.transport) return err(channel_closed());
          // Built as the inner Result on purpose, so that the refusal counts as a reply and not as
          // a failed request.
          if (requests <= c.refusals) return Result<std::int64_t, SourceError>(err(SourceError::file(FileSourceError::not_indexed())));
          return Result<std::int64_t, SourceError>(42);
        },
        [&] { return ++pauses != c.stop_at_pause; });
    if (*c.error == '\0') {
      ASSERT_TRUE(length.ok()) << report(length.error());
      EXPECT_EQ(*length, c.expected);
    } else {
      ASSERT_FALSE(length.ok());
      EXPECT_EQ(report(length.error()), c.error);
    }
    EXPECT_EQ(pauses, c.pauses);
  }
}

// A capture of 22 records, 1.0 s to 11.5 s, replayed by a file source that
// starts paused; the test subscribes to its packets.
class ReplayControlTest : public ::testing::Test {
 protected:
  // The timestamps are in microseconds: record 21 lies at 1'000'000 + 21 * 500'000 = 11'500'000,
  // which makes the capture 10'500'000 long. The process id in the folder's name keeps test
  // processes running side by side apart.
  ReplayControlTest() {
    dir_ = fs::temp_directory_path() / ("orvane-replay-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::vector<test::CaptureRecord> records;
    for (int i = 0; i <= 21; ++i) {
      const auto b = static_cast<std::uint8_t>(i);
      records.push_back({1'000'000 + i * 500'000, {b, b, b}});
    }
    path_ = (dir_ / "capture.pcap").string();
    test::write_capture(path_, records);
  }
  ~ReplayControlTest() override { fs::remove_all(dir_); }

  // Overrides the path and the paused start whatever the test passes in. The source has to start
  // paused: otherwise it could play records before the test's recipient is registered, and the
  // tests that look at the first packet would miss it.
  void start(FileSourceConfig config) {
    config.path = path_;
    config.start_paused = true;
    auto made = FileSource::make(config);
    ASSERT_TRUE(made.ok()) << report(made.error());
    auto guard = runtime_.enter();
    source_.emplace(FileSource::run(std::move(made).value(), "file").value());
    // One pass over the 22 records fits into the 64 slots, so a test that plays the capture once
    // need not read its packets.
    auto [tx, rx] = BoundedChannel<Packet>::create(64);
    Recipient<Packet> r(std::make_unique<RecipientProxy<Packet>>(tx, next_address_index()));
    // Waits for the reply, not just for the sending, so the registration is complete before a test
    // can resume the source.
    ASSERT_TRUE(ask(address(), Observer<Packet>::Register(r)).ok());
    packets_ = std::move(rx);
  }
  // Valid only after start(), since source_ is empty until then.
  const Address<FileSource>& address() const { return source_->address; }

  // Declared first and so destroyed last, after the source and the receiver that depend on it.
  Runtime runtime_{Runtime::Options{"replay-test", 1}};
  fs::path dir_;
  std::string path_;
  std::optional<Spawned<FileSource>> source_;
  BoundedChannel<Packet>::Receiver packets_;
  StopSignal stop_;  // the library's, raised when it is deinitialized
};

// The index can never succeed here, so only the stop signal can give this error; running out of
// attempts would report "could not index pcap file". The signal may be raised before or during the
// wait, and the result must be the same.
TEST_F(ReplayControlTest, LengthOfACaptureThatCannotBeIndexedEndsWhenTheLibraryStops) {
  start({.start_without_index = true, .speed = 0});
  fs::remove(path_);  // the index opens the file anew, and fails
  // Needs a thread of its own: a deferred call would not begin until get(), after the signal was
  // already raised.
  auto length = std::async(std::launch::async, [this] { return capture_length(address(), stop_); });
  stop_.raise();
  auto got = length.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(report(got.error()), "the library was deinitialized while the capture was being indexed");
}

TEST_F(ReplayControlTest, LengthStartsTheIndexAndWaitsForIt) {
  start({.start_without_index = true, .speed = 0});
  auto length = capture_length(address(), stop_);
  ASSERT_TRUE(length.ok()) << report(length.error());
  EXPECT_EQ(*length, 10'500'000);
  EXPECT_EQ(capture_length(address(), stop_).value(), 10'500'000) << "answered at once the second time";
}

// Seek positions count from the first record, at 1'000'000, so a seek to 5'000'000 resumes at
// timestamp 6'000'000. The far values probe that addition: max - 999'999 would overflow by one,
// -1'000'001 would give -1, and 20'000'000 is simply past the length of 10'500'000.
TEST_F(ReplayControlTest, SeekOutsideTheCaptureLeavesTheReplayWhereItWas) {
  start({.speed = 0});
  // A length is returned only once the capture is indexed, so the seeks below do not race with the
  // indexing.
  ASSERT_TRUE(capture_length(address(), stop_).ok());
  ASSERT_TRUE(post(address(), source::command::Seek{5'000'000}).ok());
  EXPECT_EQ(ask(address(), source::command::GetSeekPosition{}).value(), 5'000'000);
  for (std::int64_t far : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max() - 999'999, std::int64_t{20'000'000},
                           std::int64_t{-1'000'001}}) {
    ASSERT_TRUE(post(address(), source::command::Seek{far}).ok()) << far;
    // A paused source reports the requested position, unchanged.
    EXPECT_EQ(ask(address(), source::command::GetSeekPosition{}).value(), far);
  }
  ASSERT_TRUE(post(address(), source::command::Resume{}).ok());
  auto first = packets_.blocking_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->timestamp(), 6'000'000) << "the reader stayed at the last seek inside the capture";
}

TEST_F(ReplayControlTest, PauseAndResumeAreReportedBack) {
  start({.speed = 100});
  EXPECT_TRUE(ask(address(), source::command::IsPaused{}).value());
  ASSERT_TRUE(post(address(), source::command::Resume{}).ok());
  EXPECT_FALSE(ask(address(), source::command::IsPaused{}).value());
  // Receiving a packet proves that the replay was really running before it is paused.
  ASSERT_TRUE(packets_.blocking_recv());
  ASSERT_TRUE(post(address(), source::command::Pause{}).ok());
  ASSERT_TRUE(post(address(), source::command::Pause{}).ok()) << "pausing twice is allowed";
  EXPECT_TRUE(ask(address(), source::command::IsPaused{}).value());
  const auto position = ask(address(), source::command::GetSeekPosition{}).value();
  EXPECT_GE(position, 0);
  // Two equal readings in a row show that the position no longer advances.
  EXPECT_EQ(ask(address(), source::command::GetSeekPosition{}).value(), position);
}

TEST_F(ReplayControlTest, NextFramePausesAfterTheFirstFrame) {
  start({.speed = 100});
  auto [frames, received] = BoundedChannel<packet::SharedPoints>::create(8);
  auto task = runtime_.spawn(pause_after_next_frame(std::move(received), address()));
  ASSERT_TRUE(post(address(), source::command::Resume{}).ok());
  // Packets alone must not end the wait: one has been played and the source still runs. Only a
  // frame on the channel triggers the pause.
  ASSERT_TRUE(packets_.blocking_recv());
  EXPECT_FALSE(ask(address(), source::command::IsPaused{}).value());
  // The test stands in for a sensor that completes a frame.
  ASSERT_TRUE(frames.blocking_send(std::make_shared<const packet::Points>()).ok());
  // Once the task has ended its pause has been sent, so the question that follows cannot overtake
  // it.
  EXPECT_TRUE(task.wait().ok());
  EXPECT_TRUE(ask(address(), source::command::IsPaused{}).value());
  EXPECT_TRUE(frames.is_closed()) << "later frames find the listener gone";
}

// With auto restart the source cannot reach its end, so it is still there to answer the last
// question.
TEST_F(ReplayControlTest, NextFrameWithoutAFrameNeverPauses) {
  start({.auto_restart = true, .speed = 100});
  auto [frames, received] = BoundedChannel<packet::SharedPoints>::create(8);
  auto task = runtime_.spawn(pause_after_next_frame(std::move(received), address()));
  ASSERT_TRUE(post(address(), source::command::Resume{}).ok());
  // Drops the sender, which closes the channel; the task then ends with success instead of waiting
  // for a frame for ever.
  frames = {};
  EXPECT_TRUE(task.wait().ok());
  EXPECT_FALSE(ask(address(), source::command::IsPaused{}).value());
}

TEST_F(ReplayControlTest, FinishedSourceRefusesEverything) {
  start({.auto_restart = false, .speed = 0});
  ASSERT_TRUE(post(address(), source::command::Resume{}).ok());
  // Waits for the source to end by itself; asking earlier could still find it alive.
  EXPECT_TRUE(source_->handle.wait().ok());
  auto paused = ask(address(), source::command::IsPaused{});
  ASSERT_FALSE(paused.ok());
  EXPECT_EQ(report(paused.error()), "channel closed");
  auto seek = post(address(), source::command::Seek{0});
  ASSERT_FALSE(seek.ok());
  EXPECT_EQ(report(seek.error()), "channel closed");
  // Fails on the first request, like the "source gone" case above, instead of using up the
  // attempts.
  auto length = capture_length(address(), stop_);
  ASSERT_FALSE(length.ok());
  EXPECT_EQ(report(length.error()), "channel closed");
}

}  // namespace
}  // namespace orvane::cffi::replay
