// The framework's stop message and the message that sets or clears an actor's
// supervisor link.
#pragma once

#include <cstdint>
#include <optional>

#include "orvane/actor/recipient.hpp"

namespace orvane {

/// Stops an actor: gracefully (its `stopping` hook decides) or at once.
enum class Signal : std::uint8_t {
  Stop = 0,
  Terminate = 1,
};

template <class A>
struct SupervisionEvent;

/// Sets (present) or clears (absent) the supervisor link of a running actor.
template <class A>
struct Supervisor {
  std::optional<Recipient<SupervisionEvent<A>>> recipient;
};

}  // namespace orvane
