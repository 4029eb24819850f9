// This thread's entered spans, for the code that records a line.
#pragma once

#include <vector>

#include "orvane/logging/span.hpp"

namespace orvane::log::detail {

/// Outermost first; each entry is owned by its guard or by what the guard borrowed.
const std::vector<const SpanRef*>& entered_spans() noexcept;

}  // namespace orvane::log::detail
