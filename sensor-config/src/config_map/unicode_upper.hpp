// The upper-case form of one Unicode code point, in full (a sharp s becomes
// two capital S), for the display names derived from configuration keys.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::sensor_config::detail {

/// Appends the UTF-8 upper-case form of `cp`; a code point without one is
/// appended unchanged.
void append_upper(char32_t cp, std::string& out);

}  // namespace orvane::sensor_config::detail
