// The parsers that turn one packet into one record without state of their own.
#include "orvane/logging/log.hpp"
#include "orvane/packet/srax.hpp"
#include "orvane/parser/infz_parser.hpp"
#include "orvane/parser/panc_parser.hpp"
#include "orvane/parser/srax_parser.hpp"
#include "orvane/parser/waveform_parsers.hpp"

namespace orvane {

namespace {

/// Delivers a parsed record to the listeners, or logs why there is none.
template <class M, class Parsed>
Task<void> deliver(ObserverSet<M>& listeners, Parsed parsed, const char* received) {
  if (!parsed) {
    parser::log_parse_failure(parsed.error());
    co_return;
  }
  ORVANE_TRACE(parser::kTarget, received);
  M record = std::move(*parsed);
  co_await notify_observers(listeners, std::move(record));
}

}  // namespace

Task<void> SRAXParser::handle(Packet packet, Context<SRAXParser>&) {
  auto parsed = packet::parse_srax(packet.payload(), parser::origin_of(packet));
  if (!parsed) {
    parser::log_parse_failure(parsed.error());
    co_return;
  }
  parser::log_received_points((*parsed)->points.size());
  co_await notify_observers(listeners_, std::move(*parsed));
}

Task<void> INFZParser::handle(Packet packet, Context<INFZParser>&) {
  co_await deliver(listeners_, packet::parse_infz(packet.payload(), parser::origin_of(packet)),
                   "Received an INFZ packet");
}

Task<void> PANCParser::handle(Packet packet, Context<PANCParser>&) {
  co_await deliver(listeners_, packet::parse_panic(packet.payload(), parser::origin_of(packet)),
                   "Received a PANC packet");
}

Task<void> ADCSParser::handle(Packet packet, Context<ADCSParser>&) {
  co_await deliver(listeners_, packet::parse_adcs(packet.payload(), parser::origin_of(packet)),
                   "Received an ADCS histogram packet");
}

Task<void> ADCPParser::handle(Packet packet, Context<ADCPParser>&) {
  co_await deliver(listeners_, packet::parse_adcp(packet.payload(), parser::origin_of(packet)),
                   "Received an ADC waveform packet");
}

}  // namespace orvane
