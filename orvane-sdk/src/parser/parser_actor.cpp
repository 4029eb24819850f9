/*
 * Words the log lines the parsers share, so that all report alike: failures and point counts at
 * TRACE, sequence changes at DEBUG.
 */
#include "orvane/parser/parser_actor.hpp"

#include "orvane/logging/log.hpp"

namespace orvane::parser {

void log_parse_failure(const packet::ParserError& error) {
  ORVANE_TRACE(kTarget, "Could not parse the packet: " + error.message());
}

void log_sequence_gap(const std::optional<packet::SequenceGap>& gap) {
  // Callers pass on whatever they took, so no gap means no line.
  if (!gap) return;
  ORVANE_DEBUG(kTarget, "Sequence id changed from " + std::to_string(gap->previous) + " to " +
                            std::to_string(gap->current));
}

void log_received_points(std::size_t count) { ORVANE_TRACE(kTarget, "Received " + std::to_string(count) + " points"); }

}  // namespace orvane::parser
