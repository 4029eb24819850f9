// The parsers that turn one packet into one record without state of their own.
// Their handlers are plain functions: a record every listener takes at once
// costs no coroutine frame (an empty task is a finished delivery).
#include "orvane/packet/srax.hpp"
#include "orvane/parser/infz_parser.hpp"
#include "orvane/parser/panc_parser.hpp"
#include "orvane/parser/srax_parser.hpp"
#include "orvane/parser/waveform_parsers.hpp"
#include "parser/deliver.hpp"

namespace orvane {

Task<void> SRAXParser::handle(Packet packet, Context<SRAXParser>&) {
  if (auto batch = parser::received_points(packet::parse_srax(packet.payload(), parser::origin_of(packet)))) {
    return notify_observers_now(listeners_, std::move(*batch));
  }
  return {};
}

Task<void> INFZParser::handle(Packet packet, Context<INFZParser>&) {
  auto parsed = packet::parse_infz(packet.payload(), parser::origin_of(packet));
  if (auto record = parser::received(std::move(parsed), "Received an INFZ packet")) {
    return notify_observers_now(listeners_, std::move(*record));
  }
  return {};
}

Task<void> PANCParser::handle(Packet packet, Context<PANCParser>&) {
  auto parsed = packet::parse_panic(packet.payload(), parser::origin_of(packet));
  if (auto record = parser::received(std::move(parsed), "Received a PANC packet")) {
    return notify_observers_now(listeners_, std::move(*record));
  }
  return {};
}

Task<void> ADCSParser::handle(Packet packet, Context<ADCSParser>&) {
  auto parsed = packet::parse_adcs(packet.payload(), parser::origin_of(packet));
  if (auto record = parser::received(std::move(parsed), "Received an ADCS histogram packet")) {
    return notify_observers_now(listeners_, std::move(*record));
  }
  return {};
}

Task<void> ADCPParser::handle(Packet packet, Context<ADCPParser>&) {
  auto parsed = packet::parse_adcp(packet.payload(), parser::origin_of(packet));
  if (auto record = parser::received(std::move(parsed), "Received an ADC waveform packet")) {
    return notify_observers_now(listeners_, std::move(*record));
  }
  return {};
}

}  // namespace orvane
