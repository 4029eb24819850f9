#include <gtest/gtest.h>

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

TEST(BatchPool, KeepsAtMostItsCapacityIdle) {
  using Pool = BatchPool<Points>;
  std::vector<std::shared_ptr<Points>> held;
  for (std::size_t i = 0; i < 2 * Pool::CAPACITY; ++i) held.push_back(take_batch<Points>(8));
  EXPECT_EQ(Pool::instance().idle(), 0u);
  held.clear();
  EXPECT_EQ(Pool::instance().idle(), Pool::CAPACITY);
}

}  // namespace
}  // namespace orvane::packet::pool
