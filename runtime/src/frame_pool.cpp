// Per-thread free lists of small blocks (coroutine frames, envelopes), by size
// class. A block may be freed on another thread than the one that made it; it
// then joins that thread's list. A list that is full goes whole to a shared
// depot, from which a thread whose list is empty takes a whole list back, so
// that blocks made on one thread and freed on another (every message between
// actors on different threads) circulate without the heap, at one lock per
// list. What does not fit goes back to the heap.
//
// A thread keeps blocks of a class only while it holds one of the class's
// process-wide places, each for a list of up to kFrameKeep blocks: it takes
// one when it first keeps a block, or takes a list from the depot, and gives
// it back when its list goes whole to the depot, or when it has used up a
// list it took from there. The lists are plain thread-local data with nothing
// to run at a thread's exit (a thread-local destructor would keep a host's dlclose from
// unloading the library, and under emulated thread-local storage runs on
// freed memory): an ended thread's list stays untouched and its place stays
// taken, so the blocks all threads keep, ended ones included, never exceed
// kFramePlaces lists per class.
// Under AddressSanitizer every block goes to the heap, so that its checks see them.
#include "orvane/runtime/detail/frame_pool.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace orvane::detail {

#if ORVANE_FRAME_POOL
namespace {

constexpr std::size_t kGranule = 64;

struct FreeBlock {
  FreeBlock* next;
  FreeBlock* next_list;  // in the depot: the next whole list
};
static_assert(sizeof(FreeBlock) <= kGranule);

/// Whole lists of kFrameKeep blocks, shared by every thread.
class Depot {
 public:
  /// Takes a list; false, keeping nothing, when the depot is full.
  bool put(std::size_t c, FreeBlock* list) {
    std::lock_guard lock(mu_);
    if (count_[c] == kFrameDepotLists) return false;
    list->next_list = head_[c];
    head_[c] = list;
    ++count_[c];
    return true;
  }
  /// A whole list of kFrameKeep blocks, or null.
  FreeBlock* take(std::size_t c) {
    std::lock_guard lock(mu_);
    FreeBlock* list = head_[c];
    if (list != nullptr) {
      head_[c] = list->next_list;
      --count_[c];
    }
    return list;
  }

 private:
  std::mutex mu_;
  FreeBlock* head_[kFrameClasses] = {};
  std::size_t count_[kFrameClasses] = {};
};

// Never destroyed: blocks freed during the process's end still find it.
Depot& depot() {
  static Depot* const d = new Depot;
  return *d;
}

void free_list(FreeBlock* list) noexcept {
  while (list != nullptr) ::operator delete(std::exchange(list, list->next));
}

// Places taken per class; a thread that holds one may keep a list.
struct alignas(64) Places {
  std::atomic<std::size_t> taken[kFrameClasses];
};
constinit Places g_places{};

struct Lists {
  FreeBlock* head[kFrameClasses];
  std::uint32_t count[kFrameClasses];
  bool placed[kFrameClasses];
  bool refilled[kFrameClasses];  // the list came whole from the depot
};
static_assert(std::is_trivially_destructible_v<Lists>);

thread_local constinit Lists t_lists{};

bool take_place(std::size_t c) noexcept {
  std::size_t taken = g_places.taken[c].load(std::memory_order_relaxed);
  while (taken < kFramePlaces) {
    if (g_places.taken[c].compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void give_place(std::size_t c) noexcept { g_places.taken[c].fetch_sub(1, std::memory_order_relaxed); }

constexpr std::size_t class_of(std::size_t size) noexcept { return (size + kGranule - 1) / kGranule - 1; }

// The paths off the common one (a block from the thread's list, or back to
// it) are kept out of line, so that the common one saves no registers.
[[gnu::noinline]] void* allocate_frame_slow(std::size_t size, std::size_t c) {
  if (size == 0 || c >= kFrameClasses) return ::operator new(size);
  Lists& lists = t_lists;
  if (lists.head[c] == nullptr) {
    if (FreeBlock* list = depot().take(c)) {
      if (lists.placed[c] || (lists.placed[c] = take_place(c))) {
        lists.head[c] = list;
        lists.count[c] = kFrameKeep;
        lists.refilled[c] = true;
      } else if (!depot().put(c, list)) {
        free_list(list);
      }
    }
  }
  if (FreeBlock* b = lists.head[c]) {
    FreeBlock* next = b->next;
    lists.head[c] = next;
    --lists.count[c];
    if (next != nullptr) {
      __builtin_prefetch(next, 1);
    } else if (lists.refilled[c]) {
      // A thread that lives on the depot's lists (it makes more blocks than
      // it frees) holds a place only while it holds blocks: ending now, it
      // strands none.
      lists.refilled[c] = false;
      lists.placed[c] = false;
      give_place(c);
    }
    return b;
  }
  return ::operator new((c + 1) * kGranule);
}

[[gnu::noinline]] void free_frame_slow(void* block, std::size_t size, std::size_t c) noexcept;

}  // namespace

void* allocate_frame(std::size_t size) {
  const std::size_t c = class_of(size);
  if (size != 0 && c < kFrameClasses) {
    Lists& lists = t_lists;
    if (FreeBlock* b = lists.head[c]; b != nullptr && (b->next != nullptr || !lists.refilled[c])) {
      FreeBlock* next = b->next;
      lists.head[c] = next;
      --lists.count[c];
      // Blocks often come back from another thread's cache: fetching the
      // next one now hides the miss its `next` would cost at the next call.
      if (next != nullptr) __builtin_prefetch(next, 1);
      return b;
    }
  }
  return allocate_frame_slow(size, c);
}

void free_frame(void* block, std::size_t size) noexcept {
  const std::size_t c = class_of(size);
  if (size != 0 && c < kFrameClasses) {
    Lists& lists = t_lists;
    if (lists.placed[c] && lists.count[c] != kFrameKeep) {
      lists.head[c] = new (block) FreeBlock{lists.head[c], nullptr};
      ++lists.count[c];
      return;
    }
  }
  free_frame_slow(block, size, c);
}

namespace {

void free_frame_slow(void* block, std::size_t size, std::size_t c) noexcept {
  if (size == 0 || c >= kFrameClasses) return ::operator delete(block);
  Lists& lists = t_lists;
  if (lists.count[c] == kFrameKeep) {
    // A full list goes whole to the depot (or the heap), and its place back
    // with it: this block starts a new list only if a place is free.
    FreeBlock* full = std::exchange(lists.head[c], nullptr);
    lists.count[c] = 0;
    lists.placed[c] = false;
    lists.refilled[c] = false;
    give_place(c);
    if (!depot().put(c, full)) free_list(full);
  }
  if (!lists.placed[c] && !(lists.placed[c] = take_place(c))) return ::operator delete(block);
  lists.head[c] = new (block) FreeBlock{lists.head[c], nullptr};
  ++lists.count[c];
}

}  // namespace

void release_thread_frames() noexcept {
  Lists& lists = t_lists;
  for (std::size_t c = 0; c < kFrameClasses; ++c) {
    FreeBlock* list = std::exchange(lists.head[c], nullptr);
    // Only a whole list may go to the depot: a taker counts it as kFrameKeep.
    if (list != nullptr && (lists.count[c] != kFrameKeep || !depot().put(c, list))) free_list(list);
    lists.count[c] = 0;
    lists.refilled[c] = false;
    if (std::exchange(lists.placed[c], false)) give_place(c);
  }
}

std::size_t frames_kept_here(std::size_t size) noexcept {
  const std::size_t c = class_of(size);
  return size == 0 || c >= kFrameClasses ? 0 : t_lists.count[c];
}

std::size_t frame_places_left(std::size_t size) noexcept {
  const std::size_t c = class_of(size);
  return size == 0 || c >= kFrameClasses ? 0 : kFramePlaces - g_places.taken[c].load(std::memory_order_relaxed);
}

#else

void* allocate_frame(std::size_t size) { return ::operator new(size); }
void free_frame(void* block, std::size_t) noexcept { ::operator delete(block); }
void release_thread_frames() noexcept {}
std::size_t frames_kept_here(std::size_t) noexcept { return 0; }
std::size_t frame_places_left(std::size_t) noexcept { return 0; }

#endif

}  // namespace orvane::detail
