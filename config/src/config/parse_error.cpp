/*
 * Builds an error's display text by appending the formatted position to its reason.
 */
#include "orvane/config/parse_error.hpp"

namespace orvane {

std::string format_position(const TextPosition& position) {
  std::string text = "line " + std::to_string(position.line) + ", column " + std::to_string(position.column);
  // Errors for invalid UTF-8 arrive with an empty line, keeping bad bytes out.
  if (!position.line_text.empty()) {
    text += ": ";
    text += position.line_text;
  }
  return text;
}

std::string ConfigParseError::message() const {
  if (!position_) return reason_;
  return reason_ + " at " + format_position(*position_);
}

}  // namespace orvane
