// The registrations of one kind of callback: the callback's address to the
// listener tasks that call it (see io/listener_registry.hpp).
#pragma once

#include "io/listener_registry.hpp"

namespace orvane::cffi {

/// Each registration of a callback adds one task; unregistering the callback
/// stops them all and waits for their calls in flight.
using ListenerMap = ListenerRegistry;

}  // namespace orvane::cffi
