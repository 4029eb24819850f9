// The CPUs a process may use: its affinity and its control group's quota.
#include <gtest/gtest.h>

#include <string_view>

#include "orvane/runtime/available_parallelism.hpp"
#include "platform/cpu_quota.hpp"

#ifdef __linux__
#include <sched.h>
#endif

namespace orvane::platform {
namespace {

TEST(CpuQuota, WholeCpusOfACgroupLimit) {
  struct Case {
    std::string_view line;
    std::size_t cpus;
  };
  // A part of a CPU rounds up: 150000 over 100000 gives 2, and 1 over 100000 still gives 1. Zero
  // stands for no usable limit, whether the line says max, is malformed, or holds a zero or
  // negative number.
  const Case cases[] = {
      {"max 100000", 0},     {"max 100000\n", 0},   {"200000 100000", 2}, {"200000 100000\n", 2},
      {"150000 100000", 2},  {"50000 100000", 1},   {"1 100000", 1},      {"400000 50000", 8},
      {"", 0},               {"100000", 0},         {"100000 0", 0},      {"0 100000", 0},
      {"-1 100000", 0},      {"100000 100000 x", 0}, {"100000  100000", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cpus_of_quota(c.line), c.cpus) << '"' << c.line << '"';
}

#ifdef __linux__
// Restores the calling thread's CPUs whatever the test does with them.
class PinnedThread : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sched_getaffinity(0, sizeof all_, &all_), 0); }
  void TearDown() override { sched_setaffinity(0, sizeof all_, &all_); }
  cpu_set_t all_{};
};

TEST_F(PinnedThread, FollowsTheCpusTheThreadMayRunOn) {
  const int usable = CPU_COUNT(&all_);
  ASSERT_GE(available_parallelism(), 1u);
  // Only an upper bound, since a control group quota may allow fewer CPUs than the affinity mask.
  EXPECT_LE(available_parallelism(), static_cast<std::size_t>(usable));
  if (usable < 2) GTEST_SKIP() << "needs two usable CPUs";
  cpu_set_t one;
  CPU_ZERO(&one);
  // Picks the lowest CPU already in the mask, as CPU 0 may not be among those allowed.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all_)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // One CPU in the mask and a floor of one leave a single answer, whatever the quota. A larger
  // count remembered from the calls above would fail here.
  EXPECT_EQ(available_parallelism(), 1u);
}
#endif

}  // namespace
}  // namespace orvane::platform
