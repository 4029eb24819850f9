// What every parser actor shares: its error type, the record sets it keeps
// for its listeners, and the two log lines of a packet's outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <orvane/actor/actor.hpp>
#include <orvane/actor/keyed_observers.hpp>
#include <orvane/packet/error.hpp>
#include <orvane/packet/origin.hpp>
#include <orvane/packet/sequence.hpp>
#include <orvane/source/packet.hpp>
#include <orvane/source/packet_run.hpp>

namespace orvane::parser {

/// The logger target of every parser actor.
inline constexpr const char* kTarget = "parser";

/// The sensor handle of a shared record, none for an empty one.
struct SensorOf {
  template <class M>
  std::optional<std::uint64_t> operator()(const M& record) const {
    if (!record) return std::nullopt;
    return record->handle;
  }
};

/// A parser's listeners of one record type: a sensor's stages, filed under
/// its handle, get only its records; every other listener gets them all.
template <class M>
using Listeners = KeyedObserverSet<M, SensorOf>;

/// TRACE "Could not parse the packet: {}" with the error's message.
void log_parse_failure(const packet::ParserError& error);

/// DEBUG "Sequence id changed from {} to {}" for a gap, nothing otherwise.
void log_sequence_gap(const std::optional<packet::SequenceGap>& gap);

/// TRACE "Received {} points".
void log_received_points(std::size_t count);

/// Handles a run's packets in order, as if each had come alone; a packet whose
/// listeners are full holds up the rest, as the next message would be.
template <class P>
Task<void> handle_run(P& parser, PacketRun run, Context<P>& ctx) {
  for (auto& packet : run.packets) {
    auto delivery = parser.handle(std::move(packet), ctx);
    if (delivery.valid()) co_await std::move(delivery);
  }
}

/// Where a packet's records are said to come from.
inline packet::PacketOrigin origin_of(const Packet& p) noexcept { return {p.source_id(), p.timestamp()}; }

}  // namespace orvane::parser
