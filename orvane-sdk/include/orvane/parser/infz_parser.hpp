// INFZParser: the parser actor of INFZ packets, which give SensorInfo.
#pragma once

#include <orvane/packet/sensor_info.hpp>
#include <orvane/parser/parser_actor.hpp>

namespace orvane {

class INFZParser : public Actor<INFZParser> {
 public:
  using Error = packet::ParserError;

  parser::Listeners<packet::SharedSensorInfo>& observers(ObserversOf<packet::SharedSensorInfo>) { return listeners_; }
  Task<void> handle(Packet packet, Context<INFZParser>& ctx);
  Task<void> handle(PacketRun run, Context<INFZParser>& ctx) { return parser::handle_run(*this, std::move(run), ctx); }

 private:
  parser::Listeners<packet::SharedSensorInfo> listeners_;
};

}  // namespace orvane
