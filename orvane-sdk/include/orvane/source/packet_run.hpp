// PacketRun: packets of one source that travel to a parser as one message, in
// the order the source produced them. A source's subscriber takes every packet
// its forwarding task found queued in one post, so a busy stream costs the
// parser one wake-up and one mailbox slot per run rather than per packet.
#pragma once

#include <vector>

#include "orvane/source/packet.hpp"

namespace orvane {

/// Packets to be handled one after another, oldest first.
struct PacketRun {
  std::vector<Packet> packets;
};

}  // namespace orvane
