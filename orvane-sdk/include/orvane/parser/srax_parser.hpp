// SRAXParser: the parser actor of SRAX packets, which give RawPoints.
#pragma once

#include <orvane/packet/point.hpp>
#include <orvane/parser/parser_actor.hpp>

namespace orvane {

class SRAXParser : public Actor<SRAXParser> {
 public:
  using Error = packet::ParserError;

  parser::Listeners<packet::SharedRawPoints>& observers(ObserversOf<packet::SharedRawPoints>) { return listeners_; }
  Task<void> handle(Packet packet, Context<SRAXParser>& ctx);
  Task<void> handle(PacketRun run, Context<SRAXParser>& ctx) { return parser::handle_run(*this, std::move(run), ctx); }

 private:
  parser::Listeners<packet::SharedRawPoints> listeners_;
};

}  // namespace orvane
