/*
 * Feeds each packet to an assembler that gathers several packets into one batch of raw points, and
 * sends a finished batch to the raw point listeners. Settings are looked up by source handle for
 * every packet, so an accepted update applies from the next packet on.
 */
#include "orvane/parser/hrad_parser.hpp"

#include <string>

#include "parser/settings_update.hpp"

namespace orvane {

namespace {

// Says why a set gave no batch, before the packet's "missing packet" line.
void log_discarded(const std::optional<packet::DiscardedSet>& discarded) {
  if (!discarded) return;
  const auto& d = *discarded;
  // A changed slot count is reported first and alone, as it explains the discard whatever the fill
  // level: a set opened for 4 slots cannot serve a sensor that now needs 8.
  if (d.opened_for != d.needed) {
    ORVANE_DEBUG(parser::kTarget, "Discarded the set of timestamp " + std::to_string(d.timestamp) +
                                      ": it was opened for " + std::to_string(d.opened_for) +
                                      " slots and the sensor now needs " + std::to_string(d.needed));
    return;
  }
  ORVANE_DEBUG(parser::kTarget, "Discarded the incomplete set of timestamp " + std::to_string(d.timestamp) + ": " +
                                    std::to_string(d.filled) + " of " + std::to_string(d.slots) + " slots filled");
}

}  // namespace

Task<void> HRADParser::handle(Packet packet, Context<HRADParser>&) {
  const auto origin = parser::origin_of(packet);
  auto pushed = assembler_.push(packet.payload(), origin, settings_.lookup(origin.handle));
  // The gap and the discarded set are taken and logged before the result is examined, so they are
  // reported even when this packet fails or completes nothing.
  parser::log_sequence_gap(assembler_.take_gap());
  log_discarded(assembler_.take_discarded());
  if (!pushed) {
    parser::log_parse_failure(pushed.error());
    return {};
  }
  // Still collecting the packets of a set: nothing to deliver, nothing to say.
  if (!*pushed) return {};
  packet::SharedRawPoints batch = std::move(**pushed);
  // The count is read before the batch is moved to the listeners.
  parser::log_received_points(batch->points.size());
  return notify_observers_now(raw_points_listeners_, std::move(batch));
}

Task<Result<void, packet::ParserError>> HRADParser::handle(parser::command::Update update, Context<HRADParser>&) {
  co_return parser::apply_settings(settings_, update.text);
}

}  // namespace orvane
