// The logging facade: levels, spans, the filter, the writer, and the macros
// that write a line only when its level is enabled for its target.
#pragma once

#include <string>
#include <string_view>

#include "orvane/logging/filter.hpp"
#include "orvane/logging/level.hpp"
#include "orvane/logging/span.hpp"
#include "orvane/logging/writer.hpp"

namespace orvane::log {

/// Writes one line inside this thread's entered spans, if the filter admits it.
/// Callers normally go through ORVANE_LOG, which skips building the text.
void emit(Level level, std::string_view target, std::string text);

}  // namespace orvane::log

// The text expression is evaluated only when the line is enabled.
#define ORVANE_LOG(level, target, ...)                                    \
  do {                                                                    \
    if (::orvane::log::enabled((level), (target)))                        \
      ::orvane::log::emit((level), (target), (__VA_ARGS__));              \
  } while (0)

#define ORVANE_ERROR(target, ...) ORVANE_LOG(::orvane::log::Level::Error, (target), __VA_ARGS__)
#define ORVANE_WARN(target, ...) ORVANE_LOG(::orvane::log::Level::Warn, (target), __VA_ARGS__)
#define ORVANE_INFO(target, ...) ORVANE_LOG(::orvane::log::Level::Info, (target), __VA_ARGS__)
#define ORVANE_DEBUG(target, ...) ORVANE_LOG(::orvane::log::Level::Debug, (target), __VA_ARGS__)
#define ORVANE_TRACE(target, ...) ORVANE_LOG(::orvane::log::Level::Trace, (target), __VA_ARGS__)
