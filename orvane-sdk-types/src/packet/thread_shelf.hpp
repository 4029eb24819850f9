// The few blocks one thread freed last, kept for its next take: the per-thread
// part of the record and batch pools. Plain data, trivially destroyed, so that
// taking one is a single thread-local access with no guard (in a shared
// library each access is a call) and nothing is registered to run at the
// thread's exit. A thread reserves its share of a process-wide count one block
// at a time, the first time it keeps that many, and never gives it back: an
// ended thread's blocks stay counted and are never used again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace orvane::packet::pool {

/// Up to `N` items of type `P` per thread; `Owner` keeps each pool's shelf apart.
template <class P, std::size_t N, class Owner>
struct ThreadShelf {
  P items[N > 0 ? N : 1];
  std::uint32_t count;
  /// Items this thread may keep, counted in the pool's reservation count.
  std::uint32_t reserved;

  static ThreadShelf& mine() noexcept {
    thread_local constinit ThreadShelf shelf{};
    return shelf;
  }

  /// The last item kept, or null.
  P take() noexcept { return count > 0 ? items[--count] : nullptr; }

  /// Keeps `item` within this thread's reservation, reserving one more while
  /// `reservations` (shared by every thread) stays below `limit`; false when
  /// the item is not kept.
  bool keep(P item, std::atomic<std::size_t>& reservations, std::size_t limit) noexcept {
    if (count < reserved) {
      items[count++] = item;
      return true;
    }
    if (reserved >= N) return false;
    // A bound only, so relaxed.
    if (reservations.fetch_add(1, std::memory_order_relaxed) >= limit) {
      reservations.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    ++reserved;
    items[count++] = item;
    return true;
  }
};

}  // namespace orvane::packet::pool
