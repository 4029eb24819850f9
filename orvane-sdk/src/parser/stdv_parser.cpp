#include "orvane/parser/stdv_parser.hpp"

#include "orvane/packet/stdv.hpp"
#include "orvane/packet/zenth.hpp"
#include "parser/deliver.hpp"
#include "parser/settings_update.hpp"

namespace orvane {

Task<void> STDVParser::handle(Packet packet, Context<STDVParser>&) {
  const auto payload = packet.payload();
  auto layout = packet::stdv_layout(payload);
  if (!layout) {
    parser::log_parse_failure(layout.error());
    co_return;
  }
  const auto origin = parser::origin_of(packet);
  if (*layout == packet::StdvLayout::Standard) {
    auto points = packet::parse_stdv(payload, origin, sequences_);
    parser::log_sequence_gap(sequences_.take_gap());
    if (auto batch = parser::received_points(std::move(points))) {
      co_await notify_observers(points_listeners_, std::move(*batch));
    }
    co_return;
  }
  if (*layout == packet::StdvLayout::Ignored) co_return;

  const packet::stdv::Config* settings = settings_.lookup(origin.handle);
  auto raw = *layout == packet::StdvLayout::ZenthV7 ? packet::parse_zenth_v7(payload, origin, sequences_, settings)
                                                    : packet::parse_zenth_v4(payload, origin, sequences_, settings);
  parser::log_sequence_gap(sequences_.take_gap());
  if (auto batch = parser::received_points(std::move(raw))) {
    co_await notify_observers(raw_points_listeners_, std::move(*batch));
  }
}

Task<Result<void, packet::ParserError>> STDVParser::handle(parser::command::Update update, Context<STDVParser>&) {
  co_return parser::apply_settings(settings_, update.text);
}

}  // namespace orvane
