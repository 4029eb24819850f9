// Applying a per-sensor settings text in the two Zenth-family parsers.
#pragma once

#include "orvane/logging/log.hpp"
#include "orvane/packet/zenth_settings.hpp"
#include "orvane/parser/parser_actor.hpp"

namespace orvane::parser {

/// Merges the text into `table`. A refused text leaves the table as it was;
/// it is logged, since the manager posts settings without waiting for a reply,
/// and it is the reply's error for a sender that waits.
template <class Table>
Result<void, packet::ParserError> apply_settings(Table& table, const std::string& text) {
  auto applied = table.update(text);
  if (applied) return {};
  ORVANE_WARN(kTarget, "Could not apply the parser settings: " + applied.error().message());
  return err(packet::ParserError(packet::PacketError::custom(box_error(std::move(applied).error()))));
}

}  // namespace orvane::parser
