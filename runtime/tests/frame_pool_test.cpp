// The per-thread lists that coroutine frames and envelopes are taken from:
// blocks freed on another thread come back through the depot, a thread that
// ends leaves its list untouched and its place taken (a thread that lives on
// the depot's lists holds none once it has used them up), and the places
// bound what all threads keep. Each test uses its own size class, so that each
// starts with an empty pool. Under AddressSanitizer the pool is off.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "orvane/runtime/detail/frame_pool.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/runtime/select.hpp"
#include "orvane/runtime/task.hpp"

namespace orvane::detail {
namespace {

constexpr std::size_t size_of_class(std::size_t c) { return (c + 1) * 64; }

std::vector<void*> allocate_n(std::size_t size, std::size_t n) {
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < n; ++i) blocks.push_back(allocate_frame(size));
  return blocks;
}

void free_all(const std::vector<void*>& blocks, std::size_t size) {
  for (void* b : blocks) free_frame(b, size);
}

TEST(FramePool, BlocksFreedOnAnotherThreadComeBackWholeListsAtATime) {
  if (!ORVANE_FRAME_POOL) GTEST_SKIP() << "no frame pool in this build";
  constexpr std::size_t size = size_of_class(3);
  const std::vector<void*> made = allocate_n(size, 2 * kFrameKeep + 1);
  const std::size_t places = frame_places_left(size);
  std::thread freer([&] {
    free_all(made, size);
    // Two full lists went to the depot; the last block started a new list.
    EXPECT_EQ(frames_kept_here(size), 1u);
  });
  freer.join();
  // The freeing thread ended holding one block and one place: each full list
  // gave its place back.
  EXPECT_EQ(frame_places_left(size), places - 1);
  const std::set<void*> freed(made.begin(), made.end() - 1);
  const std::vector<void*> again = allocate_n(size, 2 * kFrameKeep);
  for (void* b : again) EXPECT_TRUE(freed.count(b)) << "a block from the heap while the depot held lists";
  EXPECT_EQ(std::set<void*>(again.begin(), again.end()).size(), again.size());
  EXPECT_EQ(frames_kept_here(size), 0u);
  // This thread took both lists and used them up: it holds no place.
  EXPECT_EQ(frame_places_left(size), places - 1);
  free_all(again, size);
}

TEST(FramePool, AnEndedThreadsBlocksAreNeverHandedOutAgain) {
  if (!ORVANE_FRAME_POOL) GTEST_SKIP() << "no frame pool in this build";
  constexpr std::size_t size = size_of_class(5);
  const std::size_t places = frame_places_left(size);
  std::vector<void*> kept;
  std::thread worker([&] {
    kept = allocate_n(size, kFrameKeep / 2);
    free_all(kept, size);
    EXPECT_EQ(frames_kept_here(size), kFrameKeep / 2);
  });
  worker.join();
  EXPECT_EQ(frame_places_left(size), places - 1);
  // Neither this thread nor a new one gets the ended thread's blocks.
  const std::set<void*> stranded(kept.begin(), kept.end());
  const std::vector<void*> here = allocate_n(size, kFrameKeep);
  std::vector<void*> there;
  std::thread fresh([&] { there = allocate_n(size, kFrameKeep); });
  fresh.join();
  for (void* b : here) EXPECT_FALSE(stranded.count(b));
  for (void* b : there) EXPECT_FALSE(stranded.count(b));
  free_all(here, size);
  free_all(there, size);
}

TEST(FramePool, EndedAndLiveThreadsTogetherKeepAtMostThePlaces) {
  if (!ORVANE_FRAME_POOL) GTEST_SKIP() << "no frame pool in this build";
  constexpr std::size_t size = size_of_class(7);
  ASSERT_EQ(frame_places_left(size), kFramePlaces);
  // Each thread ends keeping a block of its own, until no place is left.
  for (std::size_t t = 1; t <= kFramePlaces; ++t) {
    std::thread worker([] {
      free_frame(allocate_frame(size), size);
      EXPECT_EQ(frames_kept_here(size), 1u);
    });
    worker.join();
    ASSERT_EQ(frame_places_left(size), kFramePlaces - t);
  }
  // Then blocks go back to the heap, on this thread and any other.
  std::thread late([] {
    free_frame(allocate_frame(size), size);
    EXPECT_EQ(frames_kept_here(size), 0u);
  });
  late.join();
  free_all(allocate_n(size, 3), size);
  EXPECT_EQ(frames_kept_here(size), 0u);
  EXPECT_EQ(frame_places_left(size), 0u);
  // Other classes are not affected.
  constexpr std::size_t other = size_of_class(8);
  free_frame(allocate_frame(other), other);
  EXPECT_EQ(frames_kept_here(other), 1u);
}

TEST(FramePool, AThreadThatReleasesItsBlocksHandsWholeListsOnAndItsPlacesBack) {
  if (!ORVANE_FRAME_POOL) GTEST_SKIP() << "no frame pool in this build";
  constexpr std::size_t size = size_of_class(10);
  const std::size_t places = frame_places_left(size);
  std::vector<void*> made = allocate_n(size, kFrameKeep + 3);
  std::thread worker([&] {
    // One whole list goes to the depot on the way; the thread ends keeping 3.
    free_all(made, size);
    ASSERT_EQ(frames_kept_here(size), 3u);
    release_thread_frames();
    EXPECT_EQ(frames_kept_here(size), 0u);
  });
  worker.join();
  EXPECT_EQ(frame_places_left(size), places);
  // The whole list is handed out again; the 3 of the partial list went to the heap.
  const std::set<void*> listed(made.begin(), made.begin() + kFrameKeep);
  const std::vector<void*> again = allocate_n(size, kFrameKeep);
  for (void* b : again) EXPECT_TRUE(listed.count(b));
  free_all(again, size);
}

// A runtime's threads give their places back as they end, so that a process
// that starts and stops runtimes again and again keeps its pool.
TEST(FramePool, ARuntimesThreadsGiveTheirPlacesBackWhenItEnds) {
  if (!ORVANE_FRAME_POOL) GTEST_SKIP() << "no frame pool in this build";
  std::vector<std::size_t> before;
  for (std::size_t c = 0; c < kFrameClasses; ++c) before.push_back(frame_places_left(size_of_class(c)));
  // Everything runs on a thread of its own that releases its own blocks at
  // its end, so only the runtimes' threads could strand a place.
  std::thread host([] {
    for (int round = 0; round < 3; ++round) {
      Runtime runtime(Runtime::Options{"frame-pool", 4});
      std::vector<JoinHandle<int>> tasks;
      for (int i = 0; i < 64; ++i) {
        tasks.push_back(runtime.spawn([](int v) -> Task<int> {
          co_await yield_now();
          co_return v;
        }(i)));
      }
      for (auto& t : tasks) (void)t.wait();
    }
    release_thread_frames();
  });
  host.join();
  for (std::size_t c = 0; c < kFrameClasses; ++c) EXPECT_EQ(frame_places_left(size_of_class(c)), before[c]) << "class " << c;
}

}  // namespace
}  // namespace orvane::detail
