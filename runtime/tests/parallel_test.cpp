// parallel_map: results in input order whatever finishes first, and an
// exception from any element reaches the caller.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvane/runtime/parallel.hpp"

namespace orvane {
namespace {

// Uneven work per element, so that later elements often finish first.
std::uint64_t churn(int x) {
  std::uint64_t h = static_cast<std::uint64_t>(x);
  for (int i = 0; i < (x % 97) * 20; ++i) h = h * 6364136223846793005ULL + 1442695040888963407ULL;
  return h;
}

TEST(ParallelMap, KeepsInputOrderOverALargeRange) {
  std::vector<int> in(200'000);
  std::iota(in.begin(), in.end(), 0);
  const auto out = parallel_map(in, [](int x) { return std::pair{x, churn(x)}; });
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(out[i].first, in[i]) << i;
    ASSERT_EQ(out[i].second, churn(in[i])) << i;
  }
}

TEST(ParallelMap, EmptyRangeAndMoveOnlyResults) {
  EXPECT_TRUE(parallel_map(std::vector<int>{}, [](int x) { return x; }).empty());
  const std::vector<std::string> words{"a", "bb", "ccc"};
  auto out = parallel_map(words, [](const std::string& w) { return std::make_unique<std::size_t>(w.size()); });
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(*out[i], i + 1);
}

TEST(ParallelMap, RethrowsAnElementsException) {
  std::vector<int> in(10'000);
  std::iota(in.begin(), in.end(), 0);
  for (int bad : {0, 777, 9'999}) {
    SCOPED_TRACE(bad);
    try {
      (void)parallel_map(in, [bad](int x) {
        if (x == bad) throw std::invalid_argument("bad element " + std::to_string(x));
        return churn(x);
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "bad element " + std::to_string(bad));
    }
  }
  // The pool is still usable afterwards.
  EXPECT_EQ(parallel_map(in, [](int x) { return x * 2; })[5'000], 10'000);
}

}  // namespace
}  // namespace orvane
