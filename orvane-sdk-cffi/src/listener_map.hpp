// The registrations of one kind of callback: the callback's address to the
// listener tasks that call it.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "guarded.hpp"
#include "orvane/runtime/join_handle.hpp"

namespace orvane::cffi {

/// Each registration of a callback adds one task; the lock is held only to
/// insert or remove entries, never while a callback runs.
using ListenerMap = Guarded<std::unordered_map<std::uint64_t, std::vector<JoinHandle<void>>>>;

}  // namespace orvane::cffi
