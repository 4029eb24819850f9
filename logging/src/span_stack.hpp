// This thread's entered spans, for the code that records a line.
#pragma once

#include <span>

#include "orvane/logging/span.hpp"

namespace orvane::log::detail {

/// Outermost first; each entry is owned by its guard or by what the guard borrowed.
std::span<const SpanRef* const> entered_spans() noexcept;

}  // namespace orvane::log::detail
