// The process-wide filter deciding which (level, target) lines are written.
// Syntax of a filter text: comma-separated directives, each `level` (the
// default for every target) or `target=level`. A target directive also covers
// sub-targets below a "::" boundary ("actor" covers "actor::context"); the
// longest matching target wins; malformed directives are ignored. Levels:
// trace, debug, info, warn|warning, error|err|critical, off (any case).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/logging/level.hpp"

namespace orvane::log {

namespace detail {
// The most verbose level any directive admits; lets disabled lines be
// rejected without looking at the directives.
extern std::atomic<std::uint8_t> max_level;
bool admitted(Level level, std::string_view target) noexcept;
}  // namespace detail

/// True when lines of `level` for `target` are written.
inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) > detail::max_level.load(std::memory_order_relaxed)) return false;
  return detail::admitted(level, target);
}

/// Replaces the filter. An empty text, or one without a bare level, leaves
/// unnamed targets at info.
void set_filter(std::string_view text);

/// Sets the filter from the SPDLOG_LEVEL environment variable; unset, empty
/// or not valid UTF-8 means "info".
void init_from_env();

/// The filter text of the SPDLOG_LEVEL variable; empty when it is unset or
/// not valid UTF-8.
std::string filter_text_from_env();

/// Why `text` is not a valid filter ("invalid filter directive: ..."), or
/// nothing when every directive in it is well formed. set_filter itself skips
/// malformed directives; this is for callers that must refuse them.
std::optional<std::string> filter_error(std::string_view text);

}  // namespace orvane::log
