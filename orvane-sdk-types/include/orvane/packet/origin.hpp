// Where a payload came from: the fields of a received packet that the
// decoders copy into the records they build.
#pragma once

#include <cstdint>

namespace orvane::packet {

struct PacketOrigin {
  /// Sensor handle: the packet's source identity.
  std::uint64_t handle = 0;
  /// Receive time of the packet, microseconds since the Unix epoch (UTC).
  std::int64_t receive_time = 0;
};

}  // namespace orvane::packet
