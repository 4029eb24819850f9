// Per-thread free lists of coroutine frame blocks, by size class. A block may
// be freed on another thread than the one that made it; it then joins that
// thread's list. Lists are bounded; what does not fit goes back to the heap,
// and a thread's lists go back to the heap when the thread ends. Under
// AddressSanitizer every frame goes to the heap, so that its checks see them.
#include "orvane/runtime/detail/frame_pool.hpp"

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
constexpr std::size_t kClasses = 16;  // frames of up to 1 KiB are kept
constexpr std::size_t kKeep = 32;     // blocks kept per class and thread

struct FreeBlock {
  FreeBlock* next;
};

struct Lists {
  FreeBlock* head[kClasses] = {};
  std::size_t count[kClasses] = {};
  ~Lists();
};

// Trivially destructible, so it can still be read after `t_lists` is gone
// (frames freed late in a thread's or the process's end).
thread_local bool t_lists_gone = false;
thread_local Lists t_lists;

Lists::~Lists() {
  t_lists_gone = true;
  for (auto*& h : head) {
    while (h != nullptr) ::operator delete(std::exchange(h, h->next));
  }
}

constexpr std::size_t class_of(std::size_t size) noexcept { return (size + kGranule - 1) / kGranule - 1; }

}  // namespace

void* allocate_frame(std::size_t size) {
  const std::size_t c = class_of(size);
  if (size == 0 || c >= kClasses) return ::operator new(size);
  if (!t_lists_gone) {
    auto& lists = t_lists;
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
    if (lists.count[c] < kKeep) {
      lists.head[c] = new (block) FreeBlock{lists.head[c]};
      ++lists.count[c];
      return;
    }
  }
  ::operator delete(block);
}

#else

void* allocate_frame(std::size_t size) { return ::operator new(size); }
void free_frame(void* block, std::size_t) noexcept { ::operator delete(block); }

#endif

}  // namespace orvane::detail
