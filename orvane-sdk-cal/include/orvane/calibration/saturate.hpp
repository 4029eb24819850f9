// The one float-to-integer conversion of the calibration code: saturating, with
// not-a-number giving 0, so no conversion of untrusted values is undefined.
#pragma once

#include <concepts>
#include <limits>

namespace orvane::calibration {

/// `value` truncated towards zero and clamped to the range of `Int`; NaN gives 0.
template <std::integral Int>
constexpr Int saturate_cast(double value) noexcept {
  constexpr double lowest = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double highest = static_cast<double>(std::numeric_limits<Int>::max());
  if (value != value) return 0;
  if (value <= lowest) return std::numeric_limits<Int>::min();
  // `highest` may round up to 2^bits; everything from there on saturates too.
  if (value >= highest) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

}  // namespace orvane::calibration
