// The per-thread blocks and process-wide slots that shared records are taken
// from: reuse on the freeing thread, the bound on what is kept, and what
// becomes of a thread's blocks when it ends. Each test has its own block
// type, so that each starts with an empty pool.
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
  using P = Probe<0>;
  Allocator<P> alloc;
  P* a = alloc.allocate(1);
  P* b = alloc.allocate(1);
  alloc.deallocate(a, 1);
  alloc.deallocate(b, 1);
  EXPECT_EQ(idle<P>(), 2u);
  // Last freed, first taken.
  EXPECT_EQ(alloc.allocate(1), b);
  EXPECT_EQ(alloc.allocate(1), a);
  EXPECT_EQ(idle<P>(), 0u);
  alloc.deallocate(a, 1);
  alloc.deallocate(b, 1);
}

TEST(RecordPool, KeepsAtMostItsBlocksPerThreadAndSlots) {
  using P = Probe<1>;
  Allocator<P> alloc;
  std::vector<P*> held;
  for (std::size_t i = 0; i < KEPT + SLOTS + 5; ++i) held.push_back(alloc.allocate(1));
  for (P* p : held) alloc.deallocate(p, 1);
  EXPECT_EQ(idle<P>(), KEPT + SLOTS);
  // Another thread, holding none of its own, takes from the slots, and gives
  // its block back to them when it ends.
  std::thread other([] {
    Allocator<P> mine;
    P* p = mine.allocate(1);
    EXPECT_EQ(idle<P>(), SLOTS - 1);
    mine.deallocate(p, 1);
    EXPECT_EQ(idle<P>(), SLOTS);
  });
  other.join();
  EXPECT_EQ(idle<P>(), KEPT + SLOTS);
  held.clear();
  for (std::size_t i = 0; i < KEPT + SLOTS; ++i) held.push_back(alloc.allocate(1));
  EXPECT_EQ(idle<P>(), 0u);
  for (P* p : held) alloc.deallocate(p, 1);
}

TEST(RecordPool, AThreadsBlocksGoToTheSlotsWhenItEnds) {
  using P = Probe<2>;
  // Freed by a thread-exit destructor that runs after the thread's blocks were
  // given up: it must not be kept by the ended thread.
  struct Holder {
    P* block = nullptr;
    ~Holder() {
      if (block) Allocator<P>().deallocate(block, 1);
    }
  };
  std::thread worker([] {
    thread_local Holder late;  // constructed first, destroyed last
    Allocator<P> alloc;
    late.block = alloc.allocate(1);
    P* a = alloc.allocate(1);
    P* b = alloc.allocate(1);
    alloc.deallocate(a, 1);
    alloc.deallocate(b, 1);
    EXPECT_EQ(idle<P>(), 2u);
  });
  worker.join();
  // Both kept blocks and the late one wait in the slots; this thread holds none.
  EXPECT_EQ(idle<P>(), 3u);
  Allocator<P> alloc;
  std::vector<P*> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(alloc.allocate(1));
  EXPECT_EQ(idle<P>(), 0u);
  for (P* p : taken) alloc.deallocate(p, 1);
}

}  // namespace
}  // namespace orvane::packet::pool
