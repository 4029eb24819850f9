#include "orvane/source/packet.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

// Bodies of up to 64 KiB are kept for reuse instead of going back to the heap.
// A source makes them on its thread and its subscribers free them on theirs:
// through the heap that is an arena lock taken by both threads per packet
// (and fresh pages once the heap has shrunk). A freeing thread gathers the
// bodies of a size class in a small array of its own and hands them over a
// batch at a time: one push onto the class's shared shelf per batch, the
// batch's addresses written into its first body. The making thread takes the
// whole shelf when its own batches run out and hands out bodies from those
// arrays, so it never reads a body's memory that the other core has just
// written to find the next one. Under AddressSanitizer every body goes to the
// heap, so that its checks see them.
#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_PACKET_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_PACKET_POOL 0
#endif
#endif
// Off on mingw-w64: every access to its emulated thread-local storage is a
// call, and the pool has not been measured there.
#if !defined(ORVANE_PACKET_POOL) && defined(__MINGW32__)
#define ORVANE_PACKET_POOL 0
#endif
#ifndef ORVANE_PACKET_POOL
#define ORVANE_PACKET_POOL 1
#endif

#if ORVANE_PACKET_POOL
#include <pthread.h>

#include <mutex>
#include <shared_mutex>
#endif

namespace orvane {
namespace detail {

// The body; the payload and then the header follow it in the same allocation,
// the payload on a 16-byte boundary.
struct alignas(16) PacketInner {
  std::atomic<std::size_t> refs;
  std::int64_t timestamp;
  std::uint64_t source_id;
  std::size_t payload_size;
  std::size_t header_size;
  std::uint32_t size_class;  // kNoClass: from the heap, back to the heap

  std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

static_assert(sizeof(PacketInner) % 16 == 0);
static_assert(alignof(PacketInner) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

}  // namespace detail

namespace {

using detail::PacketInner;

constexpr std::uint32_t kNoClass = std::numeric_limits<std::uint32_t>::max();

#if ORVANE_PACKET_POOL

constexpr unsigned kSmallestShift = 9;  // 512 bytes
constexpr std::uint32_t kClasses = 8;   // up to 64 KiB
// Bodies kept per class, on the shelf and with the threads together: about
// 1 MiB, and no more than 512 of the small ones. A paced replay sends a
// step's packets at once, 200 to 600 of them at 10 to 30 k packets a second,
// and they are all alive until the parsers have run: with fewer kept, every
// step's surplus went through the heap, its arena lock and page faults.
constexpr std::size_t kKeptBytes = std::size_t{1024} << 10;
constexpr std::size_t kMostKept = 512;
// The largest batch a freeing thread gathers before it hands bodies over.
constexpr std::size_t kLargestBatch = 16;

constexpr std::size_t class_bytes(std::uint32_t c) noexcept { return std::size_t{1} << (kSmallestShift + c); }
constexpr std::size_t kept(std::uint32_t c) noexcept {
  return kKeptBytes / class_bytes(c) < kMostKept ? kKeptBytes / class_bytes(c) : kMostKept;
}
// An eighth of what the class keeps: what one freeing thread holds back from
// the making threads at a time stays a small part of the class's share.
constexpr std::size_t batch_size(std::uint32_t c) noexcept {
  const std::size_t n = kept(c) / 8;
  return n < 1 ? 1 : n > kLargestBatch ? kLargestBatch : n;
}

std::uint32_t class_of(std::size_t bytes) noexcept {
  if (bytes <= class_bytes(0)) return 0;
  const auto c = static_cast<std::uint32_t>(std::bit_width(bytes - 1) - kSmallestShift);
  return c < kClasses ? c : kNoClass;
}

// Freed bodies on their way to a making thread, written into the first of
// them; that one is handed out last.
struct Batch {
  Batch* next;        // the next batch on the shelf or in a making thread's list
  std::size_t count;  // bodies in `bodies` not handed out yet
  void* bodies[kLargestBatch - 1];
};

static_assert(sizeof(Batch) <= class_bytes(0));

// One class's shelf, on its own cache line: freeing threads push batches, a
// making thread takes them all, which keeps the pop free of the ABA problem.
// `count` is what the class keeps in all: bodies on the shelf, in threads'
// batches and arrays, and the places a freeing thread has reserved for the
// bodies it has yet to gather. It never exceeds `kept(c)`.
struct alignas(64) Shelf {
  std::atomic<Batch*> head{nullptr};
  std::atomic<std::size_t> count{0};
};

// Never destroyed: bodies freed during the process's end still find it.
Shelf* shelves() {
  static Shelf* const s = new Shelf[kClasses];
  return s;
}

// A thread's side of the pool. Making: the batches it took from the shelf and
// the bodies it has handed out since it last settled with the shelf's count
// (its own gathered bodies, and those of the batch it is using up).
// Freeing: the bodies gathered for its next batch and the places left of its
// reservation; the two together never exceed the batch size. Trivially
// destroyed: a thread-local destructor would keep a host's dlclose from
// unloading the library. A thread that ends hands everything back through a
// thread-specific key's destructor instead, registered when the thread first
// holds anything.
struct Lists {
  Batch* taking[kClasses] = {};
  std::size_t taken[kClasses] = {};
  void* gathered[kClasses][kLargestBatch] = {};
  std::uint8_t gathered_count[kClasses] = {};
  std::uint8_t places[kClasses] = {};
  bool hooked = false;
};

static_assert(std::is_trivially_destructible_v<Lists>);

thread_local constinit Lists t_lists;

void push_batch(Shelf& shelf, Batch* batch) noexcept {
  batch->next = shelf.head.load(std::memory_order_relaxed);
  while (!shelf.head.compare_exchange_weak(batch->next, batch, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

// An ending thread's bodies go onto the shelves, its places and what it has
// handed out leave the counts: threads that come and go take none of a
// class's share with them.
void hand_back(void* held) noexcept {
  Lists& lists = *static_cast<Lists*>(held);
  for (std::uint32_t c = 0; c < kClasses; ++c) {
    Shelf& shelf = shelves()[c];
    while (Batch* batch = lists.taking[c]) {
      lists.taking[c] = batch->next;
      push_batch(shelf, batch);
    }
    if (const std::size_t n = lists.gathered_count[c]; n != 0) {
      void** gathered = lists.gathered[c];
      auto* batch = new (gathered[0]) Batch;
      batch->count = n - 1;
      for (std::size_t i = 1; i < n; ++i) batch->bodies[i - 1] = gathered[i];
      push_batch(shelf, batch);
    }
    if (const std::size_t gone = lists.taken[c] + lists.places[c]; gone != 0)
      shelf.count.fetch_sub(gone, std::memory_order_relaxed);
    lists.taken[c] = 0;
    lists.gathered_count[c] = 0;
    lists.places[c] = 0;
  }
  // A later use during the thread's end registers again.
  lists.hooked = false;
}

// The thread-end key lives as long as the library: it is deleted when the
// library is unloaded or the process ends, and threads still running then
// keep what they hold (their share stays counted). The hook itself is never
// destroyed, and its lock keeps a thread from setting the key while it is
// deleted: the key's number may belong to another key afterwards.
struct ExitHook {
  std::shared_mutex mu;
  pthread_key_t key{};
  bool made = false;
};

ExitHook& exit_hook() {
  static ExitHook* const hook = [] {
    auto* h = new ExitHook;
    h->made = pthread_key_create(&h->key, hand_back) == 0;
    return h;
  }();
  return *hook;
}

struct ExitHookKeyDeleter {
  ~ExitHookKeyDeleter() {
    ExitHook& hook = exit_hook();
    std::unique_lock lock(hook.mu);
    if (hook.made) pthread_key_delete(hook.key);
    hook.made = false;
  }
} exit_hook_key_deleter;

void hook_thread_end(Lists& lists) noexcept {
  ExitHook& hook = exit_hook();
  std::shared_lock lock(hook.mu);
  if (hook.made && pthread_setspecific(hook.key, &lists) == 0) lists.hooked = true;
}

void* take_body(std::uint32_t c) {
  if (c == kNoClass) return nullptr;
  Lists& lists = t_lists;
  Batch* batch = lists.taking[c];
  if (batch == nullptr) {
    // A thread that frees bodies of the class as well takes its own first,
    // while they are still in its cache.
    if (lists.gathered_count[c] != 0) {
      // Its place stays reserved for the next body this thread gathers.
      ++lists.places[c];
      return lists.gathered[c][--lists.gathered_count[c]];
    }
    Shelf& shelf = shelves()[c];
    if (lists.taken[c] != 0) shelf.count.fetch_sub(std::exchange(lists.taken[c], 0), std::memory_order_relaxed);
    if (shelf.head.load(std::memory_order_relaxed) == nullptr) return nullptr;
    batch = shelf.head.exchange(nullptr, std::memory_order_acquire);
    if (batch == nullptr) return nullptr;
    lists.taking[c] = batch;
    if (!lists.hooked) hook_thread_end(lists);
  }
  if (batch->count != 0) {
    ++lists.taken[c];
    void* body = batch->bodies[--batch->count];
    // The next body's first line was last touched by the freeing thread:
    // asking for it now keeps the next packet's first stores from waiting.
    __builtin_prefetch(batch->count != 0 ? batch->bodies[batch->count - 1] : batch, 1);
    return body;
  }
  // A used-up batch settles with the count, so that a thread that ends
  // leaves no more counted than the bodies it still holds.
  lists.taking[c] = batch->next;
  shelves()[c].count.fetch_sub(lists.taken[c] + 1, std::memory_order_relaxed);
  lists.taken[c] = 0;
  return batch;
}

void give_body(void* memory, std::uint32_t c) noexcept {
  if (c == kNoClass) return ::operator delete(memory);
  Lists& lists = t_lists;
  const std::size_t size = batch_size(c);
  if (lists.places[c] == 0) {
    // Places for the rest of a batch, reserved at once.
    const std::size_t wanted = size - lists.gathered_count[c];
    Shelf& shelf = shelves()[c];
    // Never over the bound, not even for a moment: a thread reading the
    // count meanwhile must not see more than the class may keep.
    std::size_t count = shelf.count.load(std::memory_order_relaxed);
    do {
      if (count + wanted > kept(c)) return ::operator delete(memory);
    } while (!shelf.count.compare_exchange_weak(count, count + wanted, std::memory_order_relaxed));
    lists.places[c] = static_cast<std::uint8_t>(wanted);
    if (!lists.hooked) hook_thread_end(lists);
  }
  --lists.places[c];
  void** gathered = lists.gathered[c];
  gathered[lists.gathered_count[c]++] = memory;
  if (lists.gathered_count[c] < size) return;
  lists.gathered_count[c] = 0;
  auto* batch = new (gathered[0]) Batch;
  batch->count = size - 1;
  for (std::size_t i = 1; i < size; ++i) batch->bodies[i - 1] = gathered[i];
  push_batch(shelves()[c], batch);
}

detail::PacketPoolFigures figures(std::uint32_t c) {
  detail::PacketPoolFigures out;
  if (c == kNoClass) return out;
  const Lists& lists = t_lists;
  out.kept = shelves()[c].count.load(std::memory_order_relaxed);
  out.bound = kept(c);
  out.batch = batch_size(c);
  out.held_by_this_thread = lists.gathered_count[c] + lists.places[c];
  for (const Batch* b = lists.taking[c]; b != nullptr; b = b->next) out.held_by_this_thread += b->count + 1;
  return out;
}

#else

std::uint32_t class_of(std::size_t) noexcept { return kNoClass; }
detail::PacketPoolFigures figures(std::uint32_t) { return {}; }
constexpr std::size_t class_bytes(std::uint32_t) noexcept { return 0; }
void* take_body(std::uint32_t) { return nullptr; }
void give_body(void* memory, std::uint32_t) noexcept { ::operator delete(memory); }

#endif

}  // namespace

detail::PacketPoolFigures detail::packet_pool_figures(std::size_t payload_and_header) {
  return figures(class_of(sizeof(PacketInner) + payload_and_header));
}

PacketInner* Packet::allocate(std::size_t payload_size, std::size_t header_size, std::uint64_t source_id,
                              std::int64_t timestamp) {
  const std::size_t limit = std::numeric_limits<std::size_t>::max() - sizeof(PacketInner);
  if (payload_size > limit || header_size > limit - payload_size) throw std::bad_alloc();
  const std::size_t bytes = sizeof(PacketInner) + payload_size + header_size;
  const std::uint32_t c = class_of(bytes);
  void* memory = take_body(c);
  if (memory == nullptr) memory = ::operator new(c == kNoClass ? bytes : class_bytes(c));
  return new (memory) PacketInner{{1}, timestamp, source_id, payload_size, header_size, c};
}

Packet Packet::make(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> header,
                    std::uint64_t source_id, std::int64_t timestamp) {
  Packet p(allocate(payload.size(), header.size(), source_id, timestamp));
  std::uint8_t* bytes = p.body_->bytes();
  if (!payload.empty()) std::memcpy(bytes, payload.data(), payload.size());
  if (!header.empty()) std::memcpy(bytes + payload.size(), header.data(), header.size());
  return p;
}

Packet::Packet(std::vector<std::uint8_t> payload, std::vector<std::uint8_t> header, std::uint64_t source_id,
               std::int64_t timestamp)
    : Packet(make(payload, header, source_id, timestamp)) {}

Packet::Packet(const Packet& other) noexcept : body_(other.body_) {
  if (body_) body_->refs.fetch_add(1, std::memory_order_relaxed);
}

Packet& Packet::operator=(const Packet& other) noexcept {
  PacketInner* incoming = other.body_;  // read before release(), which clears ours (maybe `other`)
  if (incoming) incoming->refs.fetch_add(1, std::memory_order_relaxed);
  release();
  body_ = incoming;
  return *this;
}


void Packet::release() noexcept {
  // A sole owner frees without the atomic decrement: no other handle exists
  // that could copy the body meanwhile.
  if (body_ && (body_->refs.load(std::memory_order_acquire) == 1 ||
                body_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)) {
    const std::uint32_t c = body_->size_class;
    body_->~PacketInner();
    give_body(static_cast<void*>(body_), c);
  }
  body_ = nullptr;
}

std::span<const std::uint8_t> Packet::payload() const noexcept {
  if (!body_) return {};
  return {body_->bytes(), body_->payload_size};
}

std::span<const std::uint8_t> Packet::header() const noexcept {
  if (!body_) return {};
  return {body_->bytes() + body_->payload_size, body_->header_size};
}

std::span<std::uint8_t> Packet::writable_payload() noexcept { return {body_->bytes(), body_->payload_size}; }

std::span<std::uint8_t> Packet::writable_header() noexcept {
  return {body_->bytes() + body_->payload_size, body_->header_size};
}

std::uint64_t Packet::source_id() const noexcept { return body_ ? body_->source_id : 0; }

std::int64_t Packet::timestamp() const noexcept { return body_ ? body_->timestamp : 0; }

std::size_t Packet::use_count() const noexcept { return body_ ? body_->refs.load(std::memory_order_relaxed) : 0; }

std::size_t Packet::allocated_size() const noexcept {
  if (!body_) return 0;
  if (body_->size_class != kNoClass) return class_bytes(body_->size_class);
  return sizeof(PacketInner) + body_->payload_size + body_->header_size;
}

}  // namespace orvane
