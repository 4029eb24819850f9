// The parser kinds, their names and labels, and the turning of a configured
// list of parser names into the kinds to start, one parser per kind.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <orvane/packet/error.hpp>
#include <orvane/runtime/result.hpp>

namespace orvane::packet {

enum class SdkParser : std::uint8_t {
  Adcs = 0,
  Adcp = 1,
  Hrad = 2,  ///< HRAD and HLZ4 packets
  Infz = 3,
  Panc = 4,
  Srax = 5,
  Stdv = 6,
};

/// The kind of a parser name, compared after lower-casing; "hlz4" gives the
/// HRAD kind. Any other name fails with `UnrecognizedParser` carrying the
/// name as given.
Result<SdkParser, ParserError> sdk_parser_from_name(std::string_view name);

/// The fixed label of a kind's actor ("adcs", "adcp", "hrad", ...).
std::string_view parser_label(SdkParser kind) noexcept;

/// The kinds to start for a configured name list, each kind once, in the
/// order of first mention. Names are lower-cased, and the aliases "pibo" and
/// "zenth" stand for "stdv". "HRAD" and "HLZ4" name one kind, so they give
/// one parser rather than two that would each deliver every batch. The first
/// unknown name fails with `UnrecognizedParser` carrying the lower-cased name.
Result<std::vector<SdkParser>, ParserError> parser_kinds_from_names(std::span<const std::string> names);

}  // namespace orvane::packet
