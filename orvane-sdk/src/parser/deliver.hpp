// The outcome of one packet in every parser: a failed parse costs one TRACE
// line; a record is announced at TRACE and then goes to the listeners. Plain
// functions, not coroutines, so the per-packet path makes no extra frame.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "orvane/logging/log.hpp"
#include "orvane/parser/parser_actor.hpp"

namespace orvane::parser {

/// The parsed record, announced by `text`; nothing after logging the failure.
template <class Parsed>
auto received(Parsed parsed, const char* text) -> std::optional<std::decay_t<decltype(*parsed)>> {
  if (!parsed) {
    log_parse_failure(parsed.error());
    return std::nullopt;
  }
  ORVANE_TRACE(kTarget, text);
  return std::move(*parsed);
}

/// The parsed point batch, announced with its point count; nothing after
/// logging the failure.
template <class Parsed>
auto received_points(Parsed parsed) -> std::optional<std::decay_t<decltype(*parsed)>> {
  if (!parsed) {
    log_parse_failure(parsed.error());
    return std::nullopt;
  }
  log_received_points((*parsed)->points.size());
  return std::move(*parsed);
}

}  // namespace orvane::parser
