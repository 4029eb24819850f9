/*
 * Maps parser names to kinds and back, ignoring case on input. Lists go through the single-name
 * lookup after two further aliases are replaced, and come out without duplicates in order of first
 * appearance.
 */
#include <orvane/packet/parser_kind.hpp>

#include <orvane/config/unicode_case.hpp>

#include <algorithm>

namespace orvane::packet {

Result<SdkParser, ParserError> sdk_parser_from_name(std::string_view name) {
  const std::string lower = config::to_lower(name);
  if (lower == "adcs") return SdkParser::Adcs;
  if (lower == "adcp") return SdkParser::Adcp;
  // Both names share a kind, so the label of a parser requested as "hlz4" is "hrad".
  if (lower == "hrad" || lower == "hlz4") return SdkParser::Hrad;
  if (lower == "infz") return SdkParser::Infz;
  if (lower == "panc") return SdkParser::Panc;
  if (lower == "srax") return SdkParser::Srax;
  if (lower == "stdv") return SdkParser::Stdv;
  return err(ParserError::unrecognized_parser(std::string(name)));
}

std::string_view parser_label(SdkParser kind) noexcept {
  switch (kind) {
    case SdkParser::Adcs: return "adcs";
    case SdkParser::Adcp: return "adcp";
    case SdkParser::Hrad: return "hrad";
    case SdkParser::Infz: return "infz";
    case SdkParser::Panc: return "panc";
    case SdkParser::Srax: return "srax";
    case SdkParser::Stdv: return "stdv";
  }
  // Reached only by a value that is none of the enumerators above.
  return "stdv";
}

Result<std::vector<SdkParser>, ParserError> parser_kinds_from_names(std::span<const std::string> names) {
  std::vector<SdkParser> kinds;
  kinds.reserve(names.size());
  for (const std::string& name : names) {
    std::string lower = config::to_lower(name);
    if (lower == "pibo" || lower == "zenth") lower = "stdv";
    auto kind = sdk_parser_from_name(lower);
    // One unknown name fails the whole list.
    if (!kind) return err(std::move(kind).error());
    // For example "zenth", "STDV", "hlz4" gives Stdv, Hrad.
    if (std::find(kinds.begin(), kinds.end(), kind.value()) == kinds.end()) kinds.push_back(kind.value());
  }
  return kinds;
}

}  // namespace orvane::packet
