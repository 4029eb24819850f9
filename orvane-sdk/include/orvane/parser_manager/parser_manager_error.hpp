// ParserManagerError: the error of every fallible operation of the parser
// manager and of its replies.
#pragma once

#include <string>

#include "orvane/packet/error.hpp"
#include "orvane/runtime/error.hpp"

namespace orvane {

enum class ParserManagerErrorKind {
  ParseConfigFailed,
  StartParserFailed,
  ConnectToSourceFailed,
  SendMessageError,
  ReceiveMessageError,
};

class ParserManagerError final : public KindError<ParserManagerErrorKind> {
 public:
  using KindError::KindError;
  using Kind = ParserManagerErrorKind;

  static ParserManagerError parse_config_failed(BoxedError e) {
    return {Kind::ParseConfigFailed, "could not parse the config", std::move(e)};
  }
  /// "could not start {} parser" with `what`; the parser error is the cause.
  static ParserManagerError start_parser_failed(packet::ParserError e, const std::string& what) {
    return {Kind::StartParserFailed, "could not start " + what + " parser", box_error(std::move(e))};
  }
  static ParserManagerError connect_to_source_failed(BoxedError e) {
    return {Kind::ConnectToSourceFailed, "could not connect to the source manager", std::move(e)};
  }
  static ParserManagerError send_message(BoxedError e) {
    return {Kind::SendMessageError, "could not send message", std::move(e)};
  }
  static ParserManagerError receive_message(BoxedError e) {
    return {Kind::ReceiveMessageError, "could not receive message", std::move(e)};
  }
};

}  // namespace orvane
