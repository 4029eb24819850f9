// The steady replay clock takes any deadline a capture can produce: timestamps
// 2^32 s apart, slowed down to a few percent of real time, lie far beyond the
// range of the clock's own unit and must saturate, never wrap.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "capture_writer.hpp"
#include "orvane/logging/capture.hpp"
#include "orvane/source/file/file_source.hpp"
#include "orvane/source/file/replay_clock.hpp"
#include "orvane/test/eventually.hpp"

namespace orvane {
namespace {

using test::eventually;

// The largest gap between two capture times: 0 s, then 0xFFFFFFFF s.
constexpr std::int64_t kJumpUs = std::int64_t{0xFFFFFFFF} * 1'000'000;

// Speeds in percent; below 47 % the jump's deadline overflows 64-bit nanoseconds.
constexpr std::uint32_t kSpeeds[] = {1, 2, 3, 5, 7, 10, 46, 47, 100};

TEST(SteadyReplayClock, FarDeadlinesStayAhead) {
  Runtime runtime{Runtime::Options{"replay-clock", 1}};
  auto guard = runtime.enter();  // the timers of armed deadlines run on it
  auto clock = steady_replay_clock();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  for (std::uint32_t speed : kSpeeds) {
    SCOPED_TRACE(speed);
    // Due as a file source paces the jump.
    const std::int64_t due = clock->now_us() + kJumpUs * 100 / speed;
    auto deadline = clock->at(due);
    EXPECT_FALSE(deadline->arm(Waker{})) << "a deadline years ahead has passed";
    deadline->disarm();
  }
  for (std::int64_t due : {max / 1000 + 1, max - 1, max}) {
    SCOPED_TRACE(due);
    auto deadline = clock->at(due);
    EXPECT_FALSE(deadline->arm(Waker{}));
    deadline->disarm();
  }
}

TEST(SteadyReplayClock, PastDeadlinesAreReady) {
  auto clock = steady_replay_clock();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (std::int64_t due : {clock->now_us(), std::int64_t{0}, -kJumpUs, min / 1000 - 1, min}) {
    SCOPED_TRACE(due);
    // Ready at once: no timer, so no runtime is needed.
    EXPECT_TRUE(clock->at(due)->arm(Waker{}));
  }
}

// A replay paced by the steady clock across the jump: the second packet waits,
// the source keeps answering, and a pause and resume send it at once.
TEST(SteadyReplayClock, FileSourceWaitsAcrossTheLargestJump) {
  const auto path = std::filesystem::temp_directory_path() / ("orvane-replay-jump-" + std::to_string(::getpid()));
  test::write_capture(path.string(), {{0, {1}}, {kJumpUs, {2}}});
  log::CaptureSink quiet;
  Runtime files{Runtime::Options{"file-source", 1}};
  for (std::uint32_t speed : kSpeeds) {
    SCOPED_TRACE(speed);
    auto made = FileSource::make(
        FileSourceConfig{.path = path.string(), .start_without_index = true, .start_paused = true, .speed = speed},
        steady_replay_clock());
    ASSERT_TRUE(made.ok());
    auto guard = files.enter();
    auto source = FileSource::run(std::move(made).value(), "file").value();
    const auto& a = source.address;
    auto [recipient, receiver] = BoundedChannel<Packet>::create(8);
    auto packets = std::move(receiver);  // a plain variable, for the lambdas below
    Recipient<Packet> r(std::make_unique<RecipientProxy<Packet>>(recipient, next_address_index()));
    ASSERT_TRUE(a.blocking_send(Observer<Packet>::Register(r)).value().blocking_recv().ok());
    auto ask = [&](auto m) { return a.blocking_send(std::move(m)).value().blocking_recv().value(); };

    EXPECT_TRUE(ask(source::command::Resume{}).ok());
    ASSERT_TRUE(eventually([&] { return packets.len() == 1; }));
    // The second record is read and waits for its time.
    ASSERT_TRUE(eventually([&] { return ask(source::command::GetSeekPosition{}) == kJumpUs; }));
    EXPECT_FALSE(ask(source::command::IsPaused{}));
    EXPECT_EQ(packets.len(), 1u);

    EXPECT_TRUE(ask(source::command::Pause{}).ok());
    EXPECT_TRUE(ask(source::command::Resume{}).ok());
    EXPECT_TRUE(source.handle.wait().ok());
    EXPECT_EQ(packets.len(), 2u);
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvane
