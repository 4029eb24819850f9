// This thread's entered spans, for the code that records a line.
#pragma once

#include <vector>

#include "orvane/logging/span.hpp"

namespace orvane::log::detail {

/// Outermost first.
const std::vector<SpanRef>& entered_spans() noexcept;

}  // namespace orvane::log::detail
