// Recycled output batches. A decoder that writes every byte of every point
// takes its batch from here: a batch whose last holder let go (on whichever
// thread) comes back with its point array still sized, so the next packet of
// the same size neither allocates nor zero-fills. The shared-pointer control
// block lives inside the recycled slot too. A batch freed on the thread that
// took it stays with that thread (a few per thread, as the record pool keeps
// its blocks), so a thread that decodes and drops its own batches touches no
// lock; batches freed on other threads go to the shared list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <atomic>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

#include <orvane/packet/point.hpp>

#include "record_pool.hpp"
#include "thread_shelf.hpp"

namespace orvane::packet::pool {

template <class Batch>
class BatchPool {
 public:
  /// Free batches kept per batch type; the rest go back to the heap. A
  /// frame holds one batch per packet, thousands, until it is sent on, and
  /// gives them all back at once: kept, the next frame's packets take them
  /// instead of growing the heap again page by page.
  static constexpr std::size_t CAPACITY = 4096;
  /// Larger arrays go back to the heap: they are rare.
  static constexpr std::size_t MAX_KEPT_BYTES = 64 * 1024;
  /// The arrays of the shared list stay within this many bytes; with the
  /// threads' own, an idle pool holds at most MAX_IDLE_BYTES + RESERVED *
  /// MAX_KEPT_BYTES (10 MiB) of arrays.
  static constexpr std::size_t MAX_IDLE_BYTES = 8 * 1024 * 1024;
  /// Free batches kept per thread, out of CAPACITY; at most RESERVED of
  /// CAPACITY go to threads, ended ones included.
  static constexpr std::size_t KEPT = ORVANE_RECORD_CACHE ? 4 : 0;
  static constexpr std::size_t RESERVED = 32;

  static BatchPool& instance() {
    // Never destroyed: batches may be released after static destruction began.
    static BatchPool* const pool = new BatchPool;
    return *pool;
  }

  /// A batch of `n` points whose contents are unspecified and whose header
  /// fields hold their defaults. The caller writes all of them.
  std::shared_ptr<Batch> take(std::size_t n) {
    Slot* slot = nullptr;
    Local* local = nullptr;
    if constexpr (KEPT > 0) {
      local = &Local::mine();
      slot = local->take();
    }
    if (!slot) slot = pop();
    if (!slot) slot = new Slot;
    slot->owner = local;
    Batch& b = slot->batch;
    auto points = std::move(b.points);
    b = Batch{};
    b.points = std::move(points);
    // Growing zero-fills the new part only; shrinking keeps the capacity.
    if (b.points.size() != n) b.points.resize(n);
    return std::shared_ptr<Batch>(&b, [](Batch*) {}, SlotAllocator<Batch>{slot});
  }

  /// Free batches this thread keeps, and batches all threads reserved (for tests).
  std::size_t kept() noexcept {
    if constexpr (KEPT > 0) return Local::mine().count;
    return 0;
  }
  std::size_t reserved() noexcept { return reserved_.load(std::memory_order_relaxed); }

  /// Free batches held now, this thread's and the shared list's (for tests).
  std::size_t idle() {
    std::size_t mine = 0;
    if constexpr (KEPT > 0) mine = Local::mine().count;
    Lock lock(busy_);
    return count_ + mine;
  }

 private:
  // Room for the control block of a shared pointer with an empty deleter and
  // a one-pointer allocator in every common standard library.
  static constexpr std::size_t CONTROL_BYTES = 64;

  struct Slot;
  // The free batches this thread took and freed last; its reservation counts
  // in `reserved_` and is never given back.
  using Local = ThreadShelf<Slot*, KEPT, BatchPool>;

  struct Slot {
    Batch batch;
    alignas(std::max_align_t) unsigned char control[CONTROL_BYTES];
    Slot* next = nullptr;
    const Local* owner = nullptr;  // the thread that took it
  };

  static_assert(std::is_trivially_destructible_v<Local>);

  // Places the control block in the slot, and gives the slot back when the
  // control block is freed: only then are the last shared and weak holders gone.
  template <class T>
  struct SlotAllocator {
    using value_type = T;
    Slot* slot;

    explicit SlotAllocator(Slot* s) noexcept : slot(s) {}
    template <class U>
    SlotAllocator(const SlotAllocator<U>& other) noexcept : slot(other.slot) {}

    T* allocate(std::size_t n) {
      if constexpr (sizeof(T) <= CONTROL_BYTES && alignof(T) <= alignof(std::max_align_t)) {
        if (n == 1) return reinterpret_cast<T*>(slot->control);
      }
      return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
      if (static_cast<void*>(p) != static_cast<void*>(slot->control)) std::allocator<T>{}.deallocate(p, n);
      instance().push(slot);
    }
    template <class U>
    bool operator==(const SlotAllocator<U>& other) const noexcept {
      return slot == other.slot;
    }
  };

  // The list is held for a handful of instructions: a spin lock costs one
  // atomic exchange where a mutex costs two calls. A holder that was
  // preempted is waited for by yielding, not by spinning on.
  class Lock {
   public:
    explicit Lock(std::atomic<bool>& busy) noexcept : busy_(busy) {
      for (int spins = 0; busy_.exchange(true, std::memory_order_acquire); ++spins) {
        while (busy_.load(std::memory_order_relaxed)) {
          if (++spins > 64) std::this_thread::yield();
        }
      }
    }
    ~Lock() { busy_.store(false, std::memory_order_release); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    std::atomic<bool>& busy_;
  };

  Slot* pop() {
    Lock lock(busy_);
    Slot* s = head_;
    if (s) {
      head_ = s->next;
      --count_;
      idle_bytes_ -= bytes_of(*s);
    }
    return s;
  }

  static std::size_t bytes_of(const Slot& s) noexcept {
    return s.batch.points.capacity() * sizeof(s.batch.points[0]);
  }

  void push(Slot* s) noexcept {
    const std::size_t bytes = bytes_of(*s);
    if (bytes <= MAX_KEPT_BYTES) {
      if constexpr (KEPT > 0) {
        Local& local = Local::mine();
        if (s->owner == &local && local.keep(s, reserved_, RESERVED)) return;
      }
      Lock lock(busy_);
      // Threads' reservations count against the capacity, held or not.
      if (count_ + reserved_.load(std::memory_order_relaxed) < CAPACITY && idle_bytes_ + bytes <= MAX_IDLE_BYTES) {
        s->next = head_;
        head_ = s;
        ++count_;
        idle_bytes_ += bytes;
        return;
      }
    }
    delete s;
  }

  std::atomic<bool> busy_{false};
  std::atomic<std::size_t> reserved_{0};
  Slot* head_ = nullptr;
  std::size_t count_ = 0;
  std::size_t idle_bytes_ = 0;  // of the arrays in the shared list
};

/// A batch of `n` points for a decoder that writes every byte of them.
template <class Batch>
std::shared_ptr<Batch> take_batch(std::size_t n) {
  return BatchPool<Batch>::instance().take(n);
}

}  // namespace orvane::packet::pool
