// What the source, listener and query exports share: the library instance
// and its prologue, the core's commands, and the host's texts.
#pragma once

#include <velorin.h>

#include <cstdint>

#include <orvane/sdk/commands.hpp>

#include "export.hpp"
#include "sdk_proxy.hpp"
#include "text.hpp"

namespace orvane::cffi {

/// A callback as one of the prologue's required pointers (NULL stays NULL).
template <class Callback>
const void* callback_pointer(Callback cb) noexcept {
  return cb == nullptr ? nullptr : reinterpret_cast<const void*>(cb);
}

}  // namespace orvane::cffi
