// STDVParser: the parser actor of STDV packets. The standard layout gives
// Points, the two Zenth layouts give RawPoints with the sensor's settings.
#pragma once

#include <orvane/packet/point.hpp>
#include <orvane/packet/zenth_settings.hpp>
#include <orvane/parser/parser_actor.hpp>
#include <orvane/parser/update.hpp>

namespace orvane {

class STDVParser : public Actor<STDVParser> {
 public:
  using Error = packet::ParserError;

  parser::Listeners<packet::SharedPoints>& observers(ObserversOf<packet::SharedPoints>) { return points_listeners_; }
  parser::Listeners<packet::SharedRawPoints>& observers(ObserversOf<packet::SharedRawPoints>) {
    return raw_points_listeners_;
  }

  Task<void> handle(Packet packet, Context<STDVParser>& ctx);

  Task<void> handle(PacketRun run, Context<STDVParser>& ctx) { return parser::handle_run(*this, std::move(run), ctx); }
  Task<Result<void, Error>> handle(parser::command::Update update, Context<STDVParser>& ctx);

 private:
  packet::SequenceTable sequences_;
  packet::stdv::SettingsTable settings_;
  parser::Listeners<packet::SharedPoints> points_listeners_;
  parser::Listeners<packet::SharedRawPoints> raw_points_listeners_;
};

}  // namespace orvane
