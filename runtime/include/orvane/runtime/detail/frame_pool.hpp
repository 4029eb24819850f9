// Memory for small short-lived blocks (Task's coroutine frames, envelopes):
// every message hop makes and drops a few, so freed blocks are kept for the
// next ones of about the same size instead of going back to the heap each time.
#pragma once

#include <cstddef>

namespace orvane::detail {

/// A block of at least `size` bytes (a coroutine frame, an envelope).
void* allocate_frame(std::size_t size);
/// Returns a block from allocate_frame with the same `size`, on any thread.
void free_frame(void* block, std::size_t size) noexcept;

}  // namespace orvane::detail
