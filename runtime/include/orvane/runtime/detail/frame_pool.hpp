// Coroutine frame memory for Task: every message hop makes and drops a few
// short-lived frames, so each thread keeps the blocks it frees for its next
// frames of about the same size instead of going back to the heap each time.
#pragma once

#include <cstddef>

namespace orvane::detail {

/// A block of at least `size` bytes for a coroutine frame.
void* allocate_frame(std::size_t size);
/// Returns a block from allocate_frame with the same `size`, on any thread.
void free_frame(void* block, std::size_t size) noexcept;

}  // namespace orvane::detail
