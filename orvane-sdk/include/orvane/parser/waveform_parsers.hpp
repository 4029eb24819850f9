// ADCSParser and ADCPParser: the parser actors of ADCS histogram and ADCP
// waveform packets, both of which give Waveform.
#pragma once

#include <orvane/packet/waveform.hpp>
#include <orvane/parser/parser_actor.hpp>

namespace orvane {

class ADCSParser : public Actor<ADCSParser> {
 public:
  using Error = packet::ParserError;

  // Returned by reference, so a registration changes this parser's own set; the unnamed argument
  // only selects the record type.
  parser::Listeners<packet::SharedWaveform>& observers(ObserversOf<packet::SharedWaveform>) { return listeners_; }
  Task<void> handle(Packet packet, Context<ADCSParser>& ctx);
  // handle_run calls the Packet overload for each packet, so a change there also affects runs.
  Task<void> handle(PacketRun run, Context<ADCSParser>& ctx) { return parser::handle_run(*this, std::move(run), ctx); }

 private:
  parser::Listeners<packet::SharedWaveform> listeners_;
};

// Shares the record type with ADCSParser but not its listeners: whoever wants the waveforms of
// both must be registered with each.
class ADCPParser : public Actor<ADCPParser> {
 public:
  using Error = packet::ParserError;

  parser::Listeners<packet::SharedWaveform>& observers(ObserversOf<packet::SharedWaveform>) { return listeners_; }
  Task<void> handle(Packet packet, Context<ADCPParser>& ctx);
  Task<void> handle(PacketRun run, Context<ADCPParser>& ctx) { return parser::handle_run(*this, std::move(run), ctx); }

 private:
  parser::Listeners<packet::SharedWaveform> listeners_;
};

}  // namespace orvane
