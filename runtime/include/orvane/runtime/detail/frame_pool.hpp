// Memory for small short-lived blocks (Task's coroutine frames, envelopes):
// every message hop makes and drops a few, so freed blocks are kept for the
// next ones of about the same size instead of going back to the heap each time.
#pragma once

#include <cstddef>

// Off under AddressSanitizer, so that its checks see every block, and on
// mingw-w64, where every access to its emulated thread-local storage is a call.
#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_FRAME_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_FRAME_POOL 0
#endif
#endif
#if !defined(ORVANE_FRAME_POOL) && defined(__MINGW32__)
#define ORVANE_FRAME_POOL 0
#endif
#ifndef ORVANE_FRAME_POOL
#define ORVANE_FRAME_POOL 1
#endif

namespace orvane::detail {

/// Size classes of 64 bytes: blocks of up to 1 KiB are kept.
inline constexpr std::size_t kFrameClasses = 16;
/// Blocks one thread keeps per class, and the size of a list in the depot.
inline constexpr std::size_t kFrameKeep = 32;
/// Threads that may keep a list per class at once, ended threads included:
/// at most 2,048 blocks per class (2 MiB of the largest) in threads' lists.
inline constexpr std::size_t kFramePlaces = 64;
/// Whole lists the shared depot keeps per class.
inline constexpr std::size_t kFrameDepotLists = 16;

/// A block of at least `size` bytes (a coroutine frame, an envelope).
void* allocate_frame(std::size_t size);
/// Returns a block from allocate_frame with the same `size`, on any thread.
void free_frame(void* block, std::size_t size) noexcept;

/// Hands the calling thread's kept blocks back and frees its places: for a
/// pool thread about to end, whose lists would otherwise stay stranded.
void release_thread_frames() noexcept;

/// Blocks of `size`'s class the calling thread keeps (for tests).
std::size_t frames_kept_here(std::size_t size) noexcept;
/// Places left for threads to keep blocks of `size`'s class (for tests).
std::size_t frame_places_left(std::size_t size) noexcept;

}  // namespace orvane::detail
