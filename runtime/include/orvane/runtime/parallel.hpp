// Data-parallel map over a range with the results collected in input order,
// on a small process-wide pool of worker threads.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <ranges>
#include <type_traits>
#include <vector>

namespace orvane {

namespace detail {
/// Runs body(i) for every i in [0, count), spread over the pool and the
/// calling thread; returns when all are done. The first exception is rethrown.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);
}  // namespace detail

/// Threads of the data-parallel pool (the calling thread helps as well).
std::size_t parallel_pool_size();

/// Applies `fn` to every element of `range` in parallel; result i belongs to element i.
template <std::ranges::random_access_range R, class F>
auto parallel_map(R&& range, F&& fn) {
  using In = std::ranges::range_reference_t<R>;
  using Out = std::decay_t<std::invoke_result_t<F&, In>>;
  const auto n = static_cast<std::size_t>(std::ranges::size(range));
  std::vector<std::optional<Out>> slots(n);
  auto first = std::ranges::begin(range);
  detail::parallel_for(n, [&](std::size_t i) { slots[i].emplace(fn(first[static_cast<std::ptrdiff_t>(i)])); });
  std::vector<Out> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace orvane
