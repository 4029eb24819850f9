// Per-thread free lists of small blocks (coroutine frames, envelopes), by size
// class. A block may be freed on another thread than the one that made it; it
// then joins that thread's list. A list that is full goes whole to a shared
// depot, from which a thread whose list is empty takes a whole list back, so
// that blocks made on one thread and freed on another (every message between
// actors on different threads) circulate without the heap, at one lock per
// list. Lists and depot are bounded; what does not fit goes back to the heap,
// and a thread's lists go to the depot (or the heap) when the thread ends.
// Under AddressSanitizer every block goes to the heap, so that its checks see them.
#include "orvane/runtime/detail/frame_pool.hpp"

#include <mutex>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_FRAME_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_FRAME_POOL 0
#endif
#endif
// mingw-w64 frees a thread's emulated thread-local storage before or while
// the destructors of its thread-local objects run, and frames freed at a
// thread's end would then walk freed lists: no pool there.
#if !defined(ORVANE_FRAME_POOL) && defined(__MINGW32__)
#define ORVANE_FRAME_POOL 0
#endif
#ifndef ORVANE_FRAME_POOL
#define ORVANE_FRAME_POOL 1
#endif

namespace orvane::detail {

#if ORVANE_FRAME_POOL
namespace {

constexpr std::size_t kGranule = 64;
constexpr std::size_t kClasses = 16;       // blocks of up to 1 KiB are kept
constexpr std::size_t kKeep = 32;          // blocks kept per class and thread
constexpr std::size_t kDepotLists = 16;    // whole lists kept per class in the depot

struct FreeBlock {
  FreeBlock* next;
  FreeBlock* next_list;  // in the depot: the next whole list
};
static_assert(sizeof(FreeBlock) <= kGranule);

/// Whole lists of kKeep blocks, shared by every thread.
class Depot {
 public:
  /// Takes a list; false, keeping nothing, when the depot is full.
  bool put(std::size_t c, FreeBlock* list) {
    std::lock_guard lock(mu_);
    if (count_[c] == kDepotLists) return false;
    list->next_list = head_[c];
    head_[c] = list;
    ++count_[c];
    return true;
  }
  /// A whole list of kKeep blocks, or null.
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
  FreeBlock* head_[kClasses] = {};
  std::size_t count_[kClasses] = {};
};

// Never destroyed: threads that end during the process's end still hand
// their lists to it.
Depot& depot() {
  static Depot* const d = new Depot;
  return *d;
}

void free_list(FreeBlock* list) noexcept {
  while (list != nullptr) ::operator delete(std::exchange(list, list->next));
}

struct Lists {
  FreeBlock* head[kClasses] = {};
  std::size_t count[kClasses] = {};
  ~Lists();
};

// Trivially destructible, so it can still be read after `t_lists` is gone
// (blocks freed late in a thread's or the process's end).
thread_local bool t_lists_gone = false;
thread_local Lists t_lists;

Lists::~Lists() {
  t_lists_gone = true;
  for (std::size_t c = 0; c < kClasses; ++c) {
    FreeBlock* list = std::exchange(head[c], nullptr);
    if (list == nullptr) continue;
    if (count[c] != kKeep || !depot().put(c, list)) free_list(list);
  }
}

constexpr std::size_t class_of(std::size_t size) noexcept { return (size + kGranule - 1) / kGranule - 1; }

}  // namespace

void* allocate_frame(std::size_t size) {
  const std::size_t c = class_of(size);
  if (size == 0 || c >= kClasses) return ::operator new(size);
  if (!t_lists_gone) {
    auto& lists = t_lists;
    if (lists.head[c] == nullptr) {
      if (FreeBlock* list = depot().take(c)) {
        lists.head[c] = list;
        lists.count[c] = kKeep;
      }
    }
    if (FreeBlock* b = lists.head[c]) {
      lists.head[c] = b->next;
      --lists.count[c];
      return b;
    }
  }
  return ::operator new((c + 1) * kGranule);
}

void free_frame(void* block, std::size_t size) noexcept {
  const std::size_t c = class_of(size);
  if (size == 0 || c >= kClasses) return ::operator delete(block);
  if (!t_lists_gone) {
    auto& lists = t_lists;
    if (lists.count[c] == kKeep) {
      // A full list goes whole to the depot; this block starts a new one.
      FreeBlock* full = std::exchange(lists.head[c], nullptr);
      lists.count[c] = 0;
      if (!depot().put(c, full)) free_list(full);
    }
    lists.head[c] = new (block) FreeBlock{lists.head[c], nullptr};
    ++lists.count[c];
    return;
  }
  ::operator delete(block);
}

#else

void* allocate_frame(std::size_t size) { return ::operator new(size); }
void free_frame(void* block, std::size_t) noexcept { ::operator delete(block); }

#endif

}  // namespace orvane::detail
