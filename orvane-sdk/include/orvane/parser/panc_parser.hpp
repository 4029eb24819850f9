// PANCParser: the parser actor of sensor panic packets, which give PanicMessage.
#pragma once

#include <orvane/packet/panic.hpp>
#include <orvane/parser/parser_actor.hpp>

namespace orvane {

class PANCParser : public Actor<PANCParser> {
 public:
  using Error = packet::ParserError;

  parser::Listeners<packet::SharedPanicMessage>& observers(ObserversOf<packet::SharedPanicMessage>) { return listeners_; }
  Task<void> handle(Packet packet, Context<PANCParser>& ctx);
  Task<void> handle(PacketRun run, Context<PANCParser>& ctx) { return parser::handle_run(*this, std::move(run), ctx); }

 private:
  parser::Listeners<packet::SharedPanicMessage> listeners_;
};

}  // namespace orvane
