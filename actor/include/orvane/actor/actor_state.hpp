// The one-byte life-cycle state of an actor, as reported to its supervisor.
#pragma once

#include <cstdint>

namespace orvane {

enum class ActorState : std::uint8_t {
  Initial = 0,
  Created = 1,
  Running = 2,
  Stopping = 3,
  Stopped = 4,
};

}  // namespace orvane
