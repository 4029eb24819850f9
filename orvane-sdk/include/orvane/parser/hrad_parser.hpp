// HRADParser: the parser actor of HRAD and HLZ4 packets. It gathers each
// sensor's packets of one timestamp into a set and hands out complete sets.
#pragma once

#include <orvane/packet/hrad.hpp>
#include <orvane/packet/point.hpp>
#include <orvane/packet/zenth_settings.hpp>
#include <orvane/parser/parser_actor.hpp>
#include <orvane/parser/update.hpp>

namespace orvane {

class HRADParser : public Actor<HRADParser> {
 public:
  using Error = packet::ParserError;

  parser::Listeners<packet::SharedRawPoints>& observers(ObserversOf<packet::SharedRawPoints>) {
    return raw_points_listeners_;
  }

  Task<void> handle(Packet packet, Context<HRADParser>& ctx);

  Task<void> handle(PacketRun run, Context<HRADParser>& ctx) { return parser::handle_run(*this, std::move(run), ctx); }
  Task<Result<void, Error>> handle(parser::command::Update update, Context<HRADParser>& ctx);

 private:
  packet::HradAssembler assembler_;
  packet::hrad::SettingsTable settings_;
  parser::Listeners<packet::SharedRawPoints> raw_points_listeners_;
};

}  // namespace orvane
