// The per-sensor settings message of the two parsers that decode the Zenth
// family (STDVParser and HRADParser).
#pragma once

#include <string>

#include <orvane/packet/error.hpp>
#include <orvane/runtime/result.hpp>

namespace orvane::parser::command {

/// A TOML text whose `zenth` table (or the parser's own alias of it) holds
/// one sensor's settings.
struct Update {
  std::string text;
  using Reply = Result<void, packet::ParserError>;
};

}  // namespace orvane::parser::command
