#include "orvane/parser/hrad_parser.hpp"

#include "parser/settings_update.hpp"

namespace orvane {

Task<void> HRADParser::handle(Packet packet, Context<HRADParser>&) {
  const auto origin = parser::origin_of(packet);
  auto pushed = assembler_.push(packet.payload(), origin, settings_.lookup(origin.handle));
  parser::log_sequence_gap(assembler_.take_gap());
  if (!pushed) {
    parser::log_parse_failure(pushed.error());
    co_return;
  }
  // Still collecting the packets of a set: nothing to deliver, nothing to say.
  if (!*pushed) co_return;
  packet::SharedRawPoints batch = std::move(**pushed);
  parser::log_received_points(batch->points.size());
  co_await notify_observers(raw_points_listeners_, std::move(batch));
}

Task<Result<void, packet::ParserError>> HRADParser::handle(parser::command::Update update, Context<HRADParser>&) {
  co_return parser::apply_settings(settings_, update.text);
}

}  // namespace orvane
