// Severity levels of log lines, most severe first.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane::log {

/// A line is written when its level is at most the level its filter admits.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view to_string(Level level) noexcept;

}  // namespace orvane::log
