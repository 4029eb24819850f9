// The frame queue: dropping the oldest frame, waiting for the host while a
// frame is taken, deadlines, and waking blocked hosts when it closes.
#include "fifo/fifo_buffer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "orvane/runtime/runtime.hpp"
#include "orvane/test/eventually.hpp"

namespace orvane::cffi {
namespace {

Frame frame(std::int64_t timestamp, std::size_t n_points = 1) {
  auto p = std::make_shared<packet::Points>();
  p->timestamp = timestamp;
  p->handle = 7;
  p->points.resize(n_points);
  return p;
}

std::int64_t take_timestamp(FifoBuffer& fifo) {
  Frame out;
  EXPECT_EQ(fifo.take(std::nullopt, out), TakeStatus::Taken);
  return out ? out->timestamp : -1;
}

void push_all(FifoBuffer& fifo, std::initializer_list<std::int64_t> timestamps) {
  for (auto t : timestamps) {
    auto f = frame(t);
    ASSERT_TRUE(fifo.try_push(f));
  }
}

TEST(FifoBuffer, FullQueueWithoutTakeKeepsTheNewestFrames) {
  FifoBuffer fifo;
  fifo.set_capacity(3);
  push_all(fifo, {1, 2, 3, 4, 5});
  EXPECT_TRUE(fifo.is_full());
  EXPECT_EQ(fifo.capacity(), 3u);
  for (std::int64_t expected : {3, 4, 5}) {
    EXPECT_EQ(take_timestamp(fifo), expected);
    EXPECT_TRUE(fifo.next());
  }
  EXPECT_TRUE(fifo.empty());
}

TEST(FifoBuffer, AcquiredFrontIsNeverDropped) {
  FifoBuffer fifo;
  fifo.set_capacity(1);
  push_all(fifo, {1});
  EXPECT_EQ(take_timestamp(fifo), 1);
  auto second = frame(2);
  EXPECT_FALSE(fifo.try_push(second));
  EXPECT_TRUE(second) << "a refused frame stays with the caller";
  EXPECT_EQ(take_timestamp(fifo), 1);
  EXPECT_TRUE(fifo.next());
  EXPECT_TRUE(fifo.try_push(second));
  EXPECT_EQ(take_timestamp(fifo), 2);
}

TEST(FifoBuffer, QueueLongerThanCapacityShrinksOnlyThroughNext) {
  FifoBuffer fifo;
  fifo.set_capacity(3);
  push_all(fifo, {1, 2, 3});
  fifo.set_capacity(1);
  push_all(fifo, {4});
  for (std::int64_t expected : {2, 3, 4}) {
    EXPECT_EQ(take_timestamp(fifo), expected);
    EXPECT_TRUE(fifo.next());
  }
}

TEST(FifoBuffer, RepeatedTakesReturnTheSameFrameAndNextNeedsATake) {
  FifoBuffer fifo;
  fifo.set_capacity(2);
  EXPECT_FALSE(fifo.next()) << "nothing taken";
  Frame out;
  EXPECT_EQ(fifo.take(FifoBuffer::Clock::now(), out), TakeStatus::TimedOut);
  EXPECT_FALSE(out);
  EXPECT_FALSE(fifo.acquired());
  EXPECT_FALSE(fifo.next()) << "a timed-out take acquires nothing";
  push_all(fifo, {10, 11});
  Frame a;
  Frame b;
  EXPECT_EQ(fifo.take(std::nullopt, a), TakeStatus::Taken);
  EXPECT_EQ(fifo.take(std::nullopt, b), TakeStatus::Taken);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_TRUE(fifo.next());
  EXPECT_FALSE(fifo.next());
  EXPECT_EQ(take_timestamp(fifo), 11);
}

TEST(FifoBuffer, QueuedFrameIsTakenEvenPastTheDeadline) {
  FifoBuffer fifo;
  fifo.set_capacity(1);
  push_all(fifo, {5});
  Frame out;
  EXPECT_EQ(fifo.take(FifoBuffer::Clock::now() - std::chrono::seconds(1), out), TakeStatus::Taken);
  EXPECT_EQ(out->timestamp, 5);
}

TEST(FifoBuffer, TakeDeadline) {
  EXPECT_FALSE(take_deadline(0));
  EXPECT_FALSE(take_deadline(-1));
  const auto before = FifoBuffer::Clock::now();
  const auto one_second = take_deadline(1000);
  ASSERT_TRUE(one_second);
  EXPECT_GE(*one_second - before, std::chrono::milliseconds(1000));
  const auto longest = take_deadline(std::numeric_limits<std::uint32_t>::max());
  ASSERT_TRUE(longest);
  EXPECT_LE(*longest - FifoBuffer::Clock::now(), std::chrono::milliseconds(2147483647));
  EXPECT_GT(*longest - FifoBuffer::Clock::now(), std::chrono::milliseconds(2147483647 - 60'000));
}

TEST(FifoBuffer, CloseWakesEveryBlockedTake) {
  FifoBuffer fifo;
  fifo.set_capacity(1);
  constexpr std::size_t kHosts = 3;
  std::vector<std::future<TakeStatus>> takes;
  for (std::size_t i = 0; i < kHosts; ++i) {
    takes.push_back(std::async(std::launch::async, [&fifo, i] {
      Frame out;
      // One without a deadline, the others with a distant one.
      return fifo.take(i == 0 ? std::nullopt : take_deadline(600'000), out);
    }));
  }
  ASSERT_TRUE(test::eventually([&] { return fifo.waiting_takes() == kHosts; }));
  fifo.close();
  for (auto& t : takes) EXPECT_EQ(t.get(), TakeStatus::Closed);
  Frame out;
  EXPECT_EQ(fifo.take(std::nullopt, out), TakeStatus::Closed);
}

// Disabling the FIFO ends a take that waits without limit, which would
// otherwise wait until the FIFO is enabled again; enabling it lets takes
// hand out the frames queued before.
TEST(FifoBuffer, StoppedTakesEndTheBlockedOneUntilAllowedAgain) {
  FifoBuffer fifo;
  fifo.set_capacity(2);
  auto blocked = std::async(std::launch::async, [&fifo] {
    Frame out;
    return fifo.take(std::nullopt, out);
  });
  ASSERT_TRUE(test::eventually([&] { return fifo.waiting_takes() == 1; }));
  fifo.set_takes_allowed(false);
  const auto ended = [&] { return blocked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // Ended on every path: a take still waiting would hold up the test.
  if (!test::eventually(ended)) fifo.close();
  EXPECT_EQ(blocked.get(), TakeStatus::Disabled);

  push_all(fifo, {5});
  Frame out;
  EXPECT_EQ(fifo.take(std::nullopt, out), TakeStatus::Disabled);
  EXPECT_FALSE(fifo.acquired());
  fifo.set_takes_allowed(true);
  EXPECT_EQ(take_timestamp(fifo), 5);
}

// The disable's check and stop are one step: with a frame acquired nothing
// changes, so the holder can still release it; otherwise a blocked take ends.
TEST(FifoBuffer, StopUnlessAcquiredRefusesWhileAFrameIsTaken) {
  FifoBuffer fifo;
  fifo.set_capacity(2);
  push_all(fifo, {5, 6});
  EXPECT_EQ(take_timestamp(fifo), 5);
  EXPECT_FALSE(fifo.stop_takes_unless_acquired());
  EXPECT_EQ(take_timestamp(fifo), 5);  // takes still allowed
  EXPECT_TRUE(fifo.next());

  auto blocked = std::async(std::launch::async, [&fifo] {
    Frame out;
    (void)fifo.take(std::nullopt, out);  // takes 6
    EXPECT_TRUE(fifo.next());
    return fifo.take(std::nullopt, out);  // waits on the empty queue
  });
  ASSERT_TRUE(test::eventually([&] { return fifo.waiting_takes() == 1; }));
  EXPECT_TRUE(fifo.stop_takes_unless_acquired());
  const auto ended = [&] { return blocked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  if (!test::eventually(ended)) fifo.close();
  EXPECT_EQ(blocked.get(), TakeStatus::Disabled);
  EXPECT_FALSE(fifo.acquired());
}

struct Columns {
  explicit Columns(std::size_t n) : x(n), y(n), z(n), reflectivity(n), timestamps(n), flags(n), channel_ids(n) {}
  FrameColumns view() {
    return {x.data(), y.data(), z.data(), reflectivity.data(), timestamps.data(), flags.data(), channel_ids.data()};
  }
  std::vector<std::int32_t> x, y, z;
  std::vector<std::uint16_t> reflectivity;
  std::vector<std::int64_t> timestamps;
  std::vector<std::uint16_t> flags, channel_ids;
};

TEST(CopyFrame, TimestampsAddEveryDeltaUpToThePoint) {
  packet::Points f;
  f.timestamp = 1000;
  f.points = {{1, 2, 3, 40, 5, 0x4, 9}, {-1, -2, -3, 41, 0, 0, 10}, {7, 8, 9, 42, 7, 0x4, 11}};
  Columns c(3);
  copy_frame(f, c.view());
  EXPECT_EQ(c.timestamps, (std::vector<std::int64_t>{1005, 1005, 1012}));
  EXPECT_EQ(c.x, (std::vector<std::int32_t>{1, -1, 7}));
  EXPECT_EQ(c.y, (std::vector<std::int32_t>{2, -2, 8}));
  EXPECT_EQ(c.z, (std::vector<std::int32_t>{3, -3, 9}));
  EXPECT_EQ(c.reflectivity, (std::vector<std::uint16_t>{40, 41, 42}));
  EXPECT_EQ(c.flags, (std::vector<std::uint16_t>{0x4, 0, 0x4}));
  EXPECT_EQ(c.channel_ids, (std::vector<std::uint16_t>{9, 10, 11}));
}

TEST(CopyFrame, TimestampsStopAtTheLargestValue) {
  constexpr auto largest = std::numeric_limits<std::int64_t>::max();
  packet::Points f;
  f.timestamp = largest - 10;
  f.points.resize(3);
  f.points[0].relative_timestamp = 4;
  f.points[1].relative_timestamp = 65535;
  f.points[2].relative_timestamp = 1;
  Columns c(3);
  copy_frame(f, c.view());
  EXPECT_EQ(c.timestamps, (std::vector<std::int64_t>{largest - 6, largest, largest}));
}

class FeederTest : public ::testing::Test {
 protected:
  // Unless a case says otherwise, the feeder waits for a release as long as any case lasts.
  explicit FeederTest(std::chrono::milliseconds longest_feeder_wait = std::chrono::hours(1))
      : fifo(std::make_shared<FifoBuffer>(longest_feeder_wait)) {
    auto [tx, rx] = BoundedChannel<Frame>::create(8);
    frames = std::move(tx);
    feeder = runtime.spawn(feed_fifo(fifo, std::move(rx)));
  }
  void send(std::int64_t timestamp) { ASSERT_TRUE(frames.blocking_send(frame(timestamp)).ok()); }

  Runtime runtime{Runtime::Options{"fifo-test", 1, 1}};
  std::shared_ptr<FifoBuffer> fifo;
  BoundedChannel<Frame>::Sender frames;
  JoinHandle<void> feeder;
};

Task<int> answer() { co_return 42; }

TEST_F(FeederTest, FeederWaitsForSpaceWithoutHoldingAWorker) {
  fifo->set_capacity(1);
  send(1);
  EXPECT_EQ(take_timestamp(*fifo), 1);
  send(2);
  ASSERT_TRUE(test::eventually([&] { return fifo->feeder_waiting(); }));
  // The runtime has one worker: a feeder blocked on it would stall this task.
  EXPECT_EQ(runtime.block_on(answer()), 42);
  EXPECT_EQ(take_timestamp(*fifo), 1);
  EXPECT_TRUE(fifo->next());
  EXPECT_EQ(take_timestamp(*fifo), 2);
}

// The thread that took the front calls into the library, which may need the
// frames the feeder holds back: the feeder must not wait while that call lasts.
TEST_F(FeederTest, HolderCallLetsAWaitingFeederReplaceTheOldestFrameAfterTheFront) {
  fifo->set_capacity(2);
  send(1);
  EXPECT_EQ(take_timestamp(*fifo), 1);
  send(2);
  send(3);
  ASSERT_TRUE(test::eventually([&] { return fifo->feeder_waiting(); }));

  bool other_thread_marked = true;
  std::thread([&] { other_thread_marked = fifo->enter_holder_call(); }).join();
  EXPECT_FALSE(other_thread_marked) << "only the thread that took the front";
  EXPECT_TRUE(fifo->feeder_waiting());

  ASSERT_TRUE(fifo->enter_holder_call());
  send(4);
  send(5);
  frames = {};
  // It drains its channel and ends with it instead of waiting.
  ASSERT_TRUE(feeder.wait().ok());
  EXPECT_FALSE(fifo->feeder_waiting());
  fifo->leave_holder_call();
  auto late = frame(6);
  EXPECT_FALSE(fifo->try_push(late)) << "once the call ends, a full queue waits for the release again";

  // The taken front stays; the one after it is the newest the call let in.
  EXPECT_EQ(take_timestamp(*fifo), 1);
  EXPECT_TRUE(fifo->next());
  EXPECT_EQ(take_timestamp(*fifo), 5);
  EXPECT_TRUE(fifo->next());
  EXPECT_TRUE(fifo->empty());
}

// A host that keeps its frame past the feeder's longest wait no longer holds
// up every sensor's frames (and, through them, other host threads): new
// frames replace the oldest one after the taken front until it is released;
// the next taken frame gets a wait of its own.
class ShortWaitFeederTest : public FeederTest {
 protected:
  ShortWaitFeederTest() : FeederTest(std::chrono::milliseconds(20)) {}
};

TEST_F(ShortWaitFeederTest, AFrameHeldPastTheLongestWaitNoLongerHoldsUpTheFeeder) {
  fifo->set_capacity(1);
  send(1);
  EXPECT_EQ(take_timestamp(*fifo), 1);
  send(2);
  send(3);
  frames = {};
  // It drains its channel and ends with it, as no release comes.
  ASSERT_TRUE(test::eventually([&] { return feeder.is_finished(); }));
  EXPECT_FALSE(fifo->feeder_waiting());

  EXPECT_EQ(take_timestamp(*fifo), 1) << "the taken front stays";
  EXPECT_TRUE(fifo->next());
  EXPECT_EQ(take_timestamp(*fifo), 3) << "the newest frame replaced the one before it";
  auto late = frame(4);
  EXPECT_FALSE(fifo->try_push(late)) << "a new hold waits for its release again";
  EXPECT_TRUE(fifo->next());
  EXPECT_TRUE(fifo->empty());
}

TEST(FifoBuffer, HolderCallNeedsATakenFrame) {
  FifoBuffer fifo;
  fifo.set_capacity(1);
  EXPECT_FALSE(fifo.enter_holder_call());
  push_all(fifo, {1});
  EXPECT_EQ(take_timestamp(fifo), 1);
  EXPECT_TRUE(fifo.next());
  EXPECT_FALSE(fifo.enter_holder_call()) << "a released frame holds nothing back";
}

TEST_F(FeederTest, CloseEndsAWaitingFeeder) {
  fifo->set_capacity(1);
  send(1);
  EXPECT_EQ(take_timestamp(*fifo), 1);
  send(2);
  ASSERT_TRUE(test::eventually([&] { return fifo->feeder_waiting(); }));
  fifo->close();
  EXPECT_TRUE(feeder.wait().ok());
}

TEST_F(FeederTest, FeederEndsWithItsChannel) {
  fifo->set_capacity(4);
  send(1);
  send(2);
  frames = {};
  EXPECT_TRUE(feeder.wait().ok());
  EXPECT_EQ(take_timestamp(*fifo), 1);
}

}  // namespace
}  // namespace orvane::cffi
