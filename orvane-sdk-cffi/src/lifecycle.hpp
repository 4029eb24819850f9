// What tests may observe of initialization and deinitialization.
#pragma once

#include <atomic>

namespace orvane::cffi {

/// Called by OrvaneDeinitialize when it has to wait for exports that still
/// hold the instance, right before it starts waiting.
extern std::atomic<void (*)()> deinitialize_wait_hook;

}  // namespace orvane::cffi
