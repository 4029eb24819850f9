#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "packet/batch_pool.hpp"

namespace orvane::packet::pool {
namespace {

TEST(BatchPool, ReleasedBatchComesBackSizedWithItsHeaderReset) {
  auto batch = take_batch<Points>(137);
  ASSERT_EQ(batch->points.size(), 137u);
  const Point* storage = batch->points.data();
  batch->handle = 5;
  batch->timestamp = 6;
  batch->receive_time = 7;
  batch->sequence_id = 8;
  const std::size_t idle = BatchPool<Points>::instance().idle();
  batch.reset();
  EXPECT_EQ(BatchPool<Points>::instance().idle(), idle + 1);

  auto again = take_batch<Points>(137);
  EXPECT_EQ(BatchPool<Points>::instance().idle(), idle);
  EXPECT_EQ(again->points.data(), storage);
  EXPECT_EQ(again->points.size(), 137u);
  EXPECT_EQ(again->handle, 0u);
  EXPECT_EQ(again->timestamp, 0);
  EXPECT_EQ(again->receive_time, 0);
  EXPECT_EQ(again->sequence_id, 0u);
}

TEST(BatchPool, TakesTheSizeAskedWhateverTheBatchHeldBefore) {
  for (const std::size_t n : {520u, 1560u, 10u, 0u, 520u}) {
    auto batch = take_batch<RawPoints>(n);
    EXPECT_EQ(batch->points.size(), n);
    EXPECT_FALSE(batch->has_sequence_id);
  }
}

TEST(BatchPool, WeakHolderKeepsTheBatchOutOfThePool) {
  auto batch = take_batch<RawPoints>(520);
  const RawPoint* storage = batch->points.data();
  std::weak_ptr<RawPoints> watch = batch;
  batch.reset();
  EXPECT_TRUE(watch.expired());
  auto other = take_batch<RawPoints>(520);
  EXPECT_NE(other->points.data(), storage);
  other.reset();
  // Dropping the last weak holder gives the batch back; it comes out first.
  watch.reset();
  EXPECT_EQ(take_batch<RawPoints>(520)->points.data(), storage);
}

TEST(BatchPool, BatchReleasedOnAnotherThreadIsReused) {
  auto batch = take_batch<Points>(64);
  const Point* storage = batch->points.data();
  std::thread releaser([b = std::move(batch)]() mutable { b.reset(); });
  releaser.join();
  EXPECT_EQ(take_batch<Points>(64)->points.data(), storage);
}

TEST(BatchPool, LargeArraysGoBackToTheHeap) {
  using Pool = BatchPool<RawPoints>;
  const std::size_t large = Pool::MAX_KEPT_BYTES / sizeof(RawPoint) + 1;
  auto batch = take_batch<RawPoints>(large);
  auto kept = take_batch<RawPoints>(1560);
  const std::size_t idle = Pool::instance().idle();
  ASSERT_LT(idle + 2, Pool::CAPACITY);
  batch.reset();
  EXPECT_EQ(Pool::instance().idle(), idle);
  kept.reset();
  EXPECT_EQ(Pool::instance().idle(), idle + 1);
}

TEST(BatchPool, KeepsAtMostItsCapacityIdle) {
  using Pool = BatchPool<Points>;
  std::vector<std::shared_ptr<Points>> held;
  for (std::size_t i = 0; i < 2 * Pool::CAPACITY; ++i) held.push_back(take_batch<Points>(8));
  EXPECT_EQ(Pool::instance().idle(), 0u);
  held.clear();
  EXPECT_EQ(Pool::instance().idle(), Pool::CAPACITY);
}

// A batch type of its own, so that the pool starts empty.
struct ProbeBatch {
  std::vector<Point> points;
  std::uint64_t handle = 0;
};

// Another, for a pool whose shared list starts empty.
struct LargeProbeBatch {
  std::vector<Point> points;
};

TEST(BatchPool, KeepsAtMostItsByteLimitOfArraysIdle) {
  using Pool = BatchPool<LargeProbeBatch>;
  const std::size_t points = Pool::MAX_KEPT_BYTES / sizeof(Point);
  const std::size_t fit = Pool::MAX_IDLE_BYTES / (points * sizeof(Point));
  ASSERT_LT(fit + 8, Pool::CAPACITY - Pool::RESERVED);  // the bytes, not the count, set the limit here
  std::vector<std::shared_ptr<LargeProbeBatch>> held;
  for (std::size_t i = 0; i < fit + 8; ++i) held.push_back(take_batch<LargeProbeBatch>(points));
  held.clear();
  // What this thread keeps for itself is bounded apart.
  EXPECT_EQ(Pool::instance().idle() - Pool::instance().kept(), fit);
}

TEST(BatchPool, ThreadsKeepTheirOwnBatchesWithinTheirShareOfTheCapacity) {
  using Pool = BatchPool<ProbeBatch>;
  if constexpr (Pool::KEPT == 0) GTEST_SKIP() << "threads keep no batches in this build";
  // Each thread frees the batches it took on itself: it keeps KEPT of them
  // and takes its next ones from them, until the threads together reserved
  // their share; later threads keep none.
  constexpr std::size_t sharing = Pool::RESERVED / (Pool::KEPT > 0 ? Pool::KEPT : 1);
  for (std::size_t t = 0; t < sharing + 2; ++t) {
    std::thread worker([t] {
      std::vector<std::shared_ptr<ProbeBatch>> held;
      std::vector<const Point*> storage;
      for (std::size_t i = 0; i < Pool::KEPT + 2; ++i) {
        held.push_back(take_batch<ProbeBatch>(8));
        storage.push_back(held.back()->points.data());
      }
      held.clear();
      const std::size_t kept = t < sharing ? Pool::KEPT : 0;
      EXPECT_EQ(Pool::instance().kept(), kept) << "thread " << t;
      auto again = take_batch<ProbeBatch>(8);
      if (kept > 0) {
        EXPECT_EQ(Pool::instance().kept(), kept - 1);
        EXPECT_NE(std::find(storage.begin(), storage.end(), again->points.data()), storage.end());
      }
    });
    worker.join();
  }
  EXPECT_EQ(Pool::instance().reserved(), Pool::RESERVED);
  // The reservations count against the capacity: the shared list keeps the rest.
  std::vector<std::shared_ptr<ProbeBatch>> held;
  for (std::size_t i = 0; i < 2 * Pool::CAPACITY; ++i) held.push_back(take_batch<ProbeBatch>(8));
  held.clear();
  EXPECT_EQ(Pool::instance().kept(), 0u);
  EXPECT_EQ(Pool::instance().idle(), Pool::CAPACITY - Pool::RESERVED);
}

}  // namespace
}  // namespace orvane::packet::pool
