// Level names.
#include "orvane/logging/level.hpp"

namespace orvane::log {

// Gives the upper-case name of a level, or "?" for a value outside the enumeration, such as a cast
// integer.
std::string_view to_string(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

}  // namespace orvane::log
