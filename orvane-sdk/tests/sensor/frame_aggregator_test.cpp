// The FrameAggregator actor: batches wait until 128 of one kind are pending,
// then every frame they close is published in order; other sensors' batches
// never count and leave no log line, batches without points do; a mode
// change applies to the next aggregated batch; pending batches are dropped at
// the stop.
#include "orvane/sensor/frame_aggregator.hpp"

#include "sensor_test_support.hpp"

namespace orvane::sensor {
namespace {

using test::Channel;

constexpr std::uint64_t kHandle = 0x0A0000020A000001ull;

class FrameAggregatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_filter("trace");
    auto guard = rt_.enter();
    aggregator_.emplace(FrameAggregator::run(FrameAggregator(kHandle, FrameAggregationMode::parity()), "aggregator_9")
                            .value());
    const auto& a = aggregator_->address;
    ASSERT_TRUE(a.blocking_send(Observer<Frame>::Register(*frames_.recipient)).value().blocking_recv().ok());
    ASSERT_TRUE(a.blocking_send(Observer<RawFrame>::Register(*raw_frames_.recipient)).value().blocking_recv().ok());
  }
  void TearDown() override {
    stop();
    log::set_filter("info");
  }
  void stop() {
    if (aggregator_ && !aggregator_->handle.is_finished()) {
      (void)aggregator_->address.blocking_do_send(Signal::Terminate);
      (void)aggregator_->handle.wait();
    }
  }

  template <class M>
  void post(M m) {
    ASSERT_TRUE(aggregator_->address.blocking_do_send(std::move(m)).ok());
  }
  /// Returns once everything posted before has been handled.
  void settle() {
    ASSERT_TRUE(aggregator_->address.blocking_send(command::SetFrameAggregationMode{mode_}).value().blocking_recv().ok());
  }
  void set_mode(FrameAggregationMode mode) {
    mode_ = mode;
    settle();
  }

  /// Posts point batches with timestamps first, first+1, ...; the parity
  /// toggles every `run` batches.
  void post_points(std::size_t n, std::int64_t first, std::size_t run, std::uint64_t handle = kHandle) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto parity = static_cast<std::uint16_t>(((i / run) % 2) * 4);
      post(test::points_batch(handle, first + static_cast<std::int64_t>(i), 3, parity, static_cast<std::uint32_t>(i)));
    }
  }

  log::CaptureSink capture_;
  Runtime rt_{Runtime::Options{"sensor-test", 2}};
  Channel<Frame> frames_{64};
  Channel<RawFrame> raw_frames_{64};
  FrameAggregationMode mode_ = FrameAggregationMode::parity();
  std::optional<Spawned<FrameAggregator>> aggregator_;
};

TEST_F(FrameAggregatorTest, Batches127WaitAndThe128thReleasesTheBurstInOrder) {
  post_points(127, 1, 16);
  settle();
  EXPECT_TRUE(frames_.drain().empty());
  post(test::points_batch(kHandle, 128, 3, 4, 127));  // the parity of the run before it
  settle();
  // Parity changes after every 16 batches: 7 frames of 16 close within the 128.
  const auto frames = frames_.drain();
  ASSERT_EQ(frames.size(), 7u);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    ASSERT_EQ(frames[k]->parts.size(), 16u);
    EXPECT_EQ(frames[k]->parts.front()->timestamp, static_cast<std::int64_t>(1 + 16 * k));
  }
  EXPECT_TRUE(raw_frames_.drain().empty());
}

TEST_F(FrameAggregatorTest, ForeignBatchesNeverCountAndLeaveNoLine) {
  post_points(126, 1, 200);
  settle();
  capture_.clear();
  post_points(5, 1000, 200, kHandle + 1);
  post(packet::SharedPoints{});
  settle();
  EXPECT_TRUE(capture_.records().empty());
  EXPECT_TRUE(frames_.drain().empty());
  // A batch without points counts: as the 127th it releases nothing yet.
  post(test::points_batch(kHandle, 127, 0));
  settle();
  EXPECT_TRUE(frames_.drain().empty());
  // One more batch of the sensor is the 128th: a time rule with a short
  // period shows the burst, the foreign timestamps are nowhere in it, and the
  // empty batch is a part of its frame.
  set_mode(FrameAggregationMode::with_period(10));
  post(test::points_batch(kHandle, 500, 3));
  settle();
  const auto frames = frames_.drain();
  // Timestamps 1..127 in frames of 11; 500 closes the last of them.
  ASSERT_EQ(frames.size(), 12u);
  for (const auto& f : frames) {
    for (const auto& part : f->parts) EXPECT_LT(part->timestamp, 1000);
  }
  ASSERT_EQ(frames.back()->parts.size(), 6u);
  EXPECT_EQ(frames.back()->parts.back()->timestamp, 127);
  EXPECT_TRUE(frames.back()->parts.back()->points.empty());
}

// The same for raw-point batches, which have a pending list of their own.
TEST_F(FrameAggregatorTest, ForeignRawBatchesNeverCount) {
  for (int i = 0; i < 127; ++i) post(test::raw_batch(kHandle, 1 + i, 2, 0));
  for (int i = 0; i < 5; ++i) post(test::raw_batch(kHandle + 1, 1000 + i, 2, 0));
  settle();
  EXPECT_TRUE(raw_frames_.drain().empty());
  set_mode(FrameAggregationMode::with_period(10));
  post(test::raw_batch(kHandle, 128, 2, 0));
  settle();
  // Exactly the sensor's 128 batches, in frames of 11 timestamps.
  const auto frames = raw_frames_.drain();
  ASSERT_EQ(frames.size(), 11u);
  for (const auto& f : frames) {
    for (const auto& part : f->parts) {
      EXPECT_LT(part->timestamp, 1000);
      EXPECT_EQ(part->handle, kHandle);
    }
  }
}

TEST_F(FrameAggregatorTest, RawBatchesHaveTheirOwnPendingListAndObservers) {
  for (int i = 0; i < 127; ++i) post(test::raw_batch(kHandle, 1 + i, 2, i < 64 ? 0 : 4));
  post_points(127, 1, 200);
  settle();
  EXPECT_TRUE(raw_frames_.drain().empty());
  post(test::raw_batch(kHandle, 128, 2, 4));
  settle();
  const auto raw = raw_frames_.drain();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0]->parts.size(), 64u);
  EXPECT_TRUE(frames_.drain().empty());
}

TEST_F(FrameAggregatorTest, AModeChangeAppliesFromTheNextAggregatedBatch) {
  // Pending batches are aggregated under the mode current at the 128th.
  post_points(100, 1, 1000);
  set_mode(FrameAggregationMode::time());
  set_mode(FrameAggregationMode::with_period(31));
  post_points(28, 101, 1000);
  settle();
  const auto frames = frames_.drain();
  // Timestamps 1..128 with a period of 31: frames start at 1, 33, 65, 97.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]->parts.size(), 32u);
  EXPECT_EQ(frames[1]->parts.front()->timestamp, 33);
  EXPECT_EQ(frames[2]->parts.front()->timestamp, 65);
}

TEST_F(FrameAggregatorTest, PendingBatchesAreNeverPublishedAtTheStop) {
  post_points(200, 1, 50);
  settle();
  // 128 aggregated (closing frames at 50 and 100), 72 pending.
  EXPECT_EQ(frames_.drain().size(), 2u);
  stop();
  EXPECT_TRUE(frames_.drain().empty());
}

TEST_F(FrameAggregatorTest, ClosedObserversAreDroppedAndOthersStillServed) {
  {
    Channel<Frame> gone{4};
    ASSERT_TRUE(aggregator_->address.blocking_send(Observer<Frame>::Register(*gone.recipient)).value().blocking_recv().ok());
  }
  post_points(128, 1, 32);
  settle();
  EXPECT_EQ(frames_.drain().size(), 3u);
  post_points(128, 129, 32);
  settle();
  EXPECT_EQ(frames_.drain().size(), 4u);
}

}  // namespace
}  // namespace orvane::sensor
