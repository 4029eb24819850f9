/*
 * Determines a packet's layout first, then decodes it with the matching function and delivers the
 * batch to one of two listener sets: points for the standard layout, raw points for the Zenth
 * ones. All decoders share one sequence tracker, and only the Zenth ones use the per-sensor
 * settings.
 */
#include "orvane/parser/stdv_parser.hpp"

#include "orvane/packet/stdv.hpp"
#include "orvane/packet/zenth.hpp"
#include "parser/deliver.hpp"
#include "parser/settings_update.hpp"

namespace orvane {

// A plain function, not a coroutine: a batch every listener takes at once
// costs no frame (an empty task is a finished delivery).
Task<void> STDVParser::handle(Packet packet, Context<STDVParser>&) {
  const auto payload = packet.payload();
  auto layout = packet::stdv_layout(payload);
  if (!layout) {
    parser::log_parse_failure(layout.error());
    return {};
  }
  const auto origin = parser::origin_of(packet);
  if (*layout == packet::StdvLayout::Standard) {
    auto points = packet::parse_stdv(payload, origin, sequences_);
    // Taken right after the parse that was given the tracker, and logged even if that parse
    // failed.
    parser::log_sequence_gap(sequences_.take_gap());
    if (auto batch = parser::received_points(std::move(points))) {
      return notify_observers_now(points_listeners_, std::move(*batch));
    }
    return {};
  }
  // Not a failure, so nothing is logged; the sequence tracker is left untouched.
  if (*layout == packet::StdvLayout::Ignored) return {};

  // Looked up for each packet, so an accepted settings update takes effect with the next one.
  const packet::stdv::Config* settings = settings_.lookup(origin.handle);
  auto raw = *layout == packet::StdvLayout::ZenthV7 ? packet::parse_zenth_v7(payload, origin, sequences_, settings)
                                                    : packet::parse_zenth_v4(payload, origin, sequences_, settings);
  parser::log_sequence_gap(sequences_.take_gap());
  if (auto batch = parser::received_points(std::move(raw))) {
    return notify_observers_now(raw_points_listeners_, std::move(*batch));
  }
  return {};
}

Task<Result<void, packet::ParserError>> STDVParser::handle(parser::command::Update update, Context<STDVParser>&) {
  co_return parser::apply_settings(settings_, update.text);
}

}  // namespace orvane
