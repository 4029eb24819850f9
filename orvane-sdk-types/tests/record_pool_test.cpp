// The per-thread blocks and process-wide slots that shared records are taken
// from: reuse on the freeing thread, the bounds on what is kept, and what
// becomes of a thread's blocks when it ends. Each test has its own block
// type, so that each starts with an empty pool. Under AddressSanitizer
// threads keep no blocks, and only the slots are tested.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "packet/record_pool.hpp"

namespace orvane::packet::pool {
namespace {

template <int N>
struct Probe {
  unsigned char bytes[48];
};

TEST(RecordPool, ABlockFreedOnAThreadServesItsNextRecord) {
  if constexpr (KEPT == 0) GTEST_SKIP() << "threads keep no blocks in this build";
  using P = Probe<0>;
  Allocator<P> alloc;
  P* a = alloc.allocate(1);
  P* b = alloc.allocate(1);
  alloc.deallocate(a, 1);
  alloc.deallocate(b, 1);
  EXPECT_EQ(idle<P>(), 2u);
  EXPECT_EQ(Cached<P>::count.load(), 2u);
  // Last freed, first taken.
  EXPECT_EQ(alloc.allocate(1), b);
  EXPECT_EQ(alloc.allocate(1), a);
  EXPECT_EQ(idle<P>(), 0u);
  // The thread keeps its reservation for the blocks it hands out, and
  // taking them back reserves nothing more.
  EXPECT_EQ(Cached<P>::count.load(), 2u);
  alloc.deallocate(a, 1);
  alloc.deallocate(b, 1);
  EXPECT_EQ(idle<P>(), 2u);
  EXPECT_EQ(Cached<P>::count.load(), 2u);
  alloc.deallocate(alloc.allocate(1), 1);
  EXPECT_EQ(Cached<P>::count.load(), 2u);
}

TEST(RecordPool, KeepsAtMostItsBlocksPerThreadAndSlots) {
  using P = Probe<1>;
  Allocator<P> alloc;
  std::vector<P*> held;
  for (std::size_t i = 0; i < KEPT + SLOTS + 5; ++i) held.push_back(alloc.allocate(1));
  for (P* p : held) alloc.deallocate(p, 1);
  EXPECT_EQ(idle<P>(), KEPT + SLOTS);
  // Another thread, holding none of its own, takes from the slots; it keeps
  // the block it frees (when threads keep any), and still holds it when it ends.
  std::thread other([] {
    Allocator<P> mine;
    P* p = mine.allocate(1);
    EXPECT_EQ(idle<P>(), SLOTS - 1);
    mine.deallocate(p, 1);
    EXPECT_EQ(idle<P>(), SLOTS);
  });
  other.join();
  const std::size_t stranded = KEPT > 0 ? 1 : 0;
  EXPECT_EQ(idle<P>(), KEPT + SLOTS - stranded);
  EXPECT_EQ(Cached<P>::count.load(), KEPT + stranded);
  held.clear();
  for (std::size_t i = 0; i < KEPT + SLOTS - stranded; ++i) held.push_back(alloc.allocate(1));
  EXPECT_EQ(idle<P>(), 0u);
  for (P* p : held) alloc.deallocate(p, 1);
}

TEST(RecordPool, BlocksOfEndedThreadsStayCountedAndTheLimitHolds) {
  if constexpr (KEPT == 0) GTEST_SKIP() << "threads keep no blocks in this build";
  using P = Probe<2>;
  static_assert(KEPT == 0 || CACHED % KEPT == 0);
  // Freed by a thread-exit destructor, after everything else on its thread.
  struct Holder {
    P* block = nullptr;
    ~Holder() {
      if (block) Allocator<P>().deallocate(block, 1);
    }
  };
  // Each thread ends holding KEPT blocks, the last freed as it ends, until
  // the threads together hold the limit.
  for (std::size_t t = 1; t * KEPT <= CACHED; ++t) {
    std::thread worker([] {
      thread_local Holder late;  // constructed first, destroyed last
      Allocator<P> alloc;
      late.block = alloc.allocate(1);
      std::vector<P*> held;
      for (std::size_t i = 1; i < KEPT; ++i) held.push_back(alloc.allocate(1));
      for (P* p : held) alloc.deallocate(p, 1);
      EXPECT_EQ(idle<P>(), KEPT - 1);
    });
    worker.join();
    ASSERT_EQ(Cached<P>::count.load(), t * KEPT);
  }
  // The blocks of the ended threads are out of reach; the next frees, on any
  // thread, go to the slots and the heap instead of to a thread's blocks.
  EXPECT_EQ(idle<P>(), 0u);
  Allocator<P> alloc;
  std::vector<P*> taken;
  for (std::size_t i = 0; i < SLOTS + 2; ++i) taken.push_back(alloc.allocate(1));
  for (P* p : taken) alloc.deallocate(p, 1);
  EXPECT_EQ(Local<P>::mine().count, 0u);
  EXPECT_EQ(idle<P>(), SLOTS);
  EXPECT_EQ(Cached<P>::count.load(), CACHED);
  // A thread started now keeps none either.
  std::thread fresh([] {
    Allocator<P> mine;
    P* p = mine.allocate(1);  // from the slots
    mine.deallocate(p, 1);
    EXPECT_EQ(Local<P>::mine().count, 0u);
    EXPECT_EQ(idle<P>(), SLOTS);
  });
  fresh.join();
  taken.clear();
  for (std::size_t i = 0; i < SLOTS; ++i) taken.push_back(alloc.allocate(1));
  EXPECT_EQ(idle<P>(), 0u);
  for (P* p : taken) alloc.deallocate(p, 1);
}

}  // namespace
}  // namespace orvane::packet::pool
