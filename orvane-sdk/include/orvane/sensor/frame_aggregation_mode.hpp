// How a sensor's batches are grouped into frames.
#pragma once

#include <cstdint>

namespace orvane::sensor {

struct FrameAggregationMode {
  enum class Tag : std::uint8_t {
    Time = 0,    ///< time rule with the fixed period kTimePeriod
    Parity = 1,  ///< a new frame at each change of the points' parity bit
    Period = 2,  ///< time rule with the carried period
  };
  /// The period of the `Time` mode, in batch timestamp units.
  static constexpr std::uint64_t kTimePeriod = 100000;

  Tag tag = Tag::Parity;
  std::uint64_t period = 0;  ///< used only by `Period`

  static constexpr FrameAggregationMode time() { return {Tag::Time, 0}; }
  static constexpr FrameAggregationMode parity() { return {Tag::Parity, 0}; }
  static constexpr FrameAggregationMode with_period(std::uint64_t p) { return {Tag::Period, p}; }

  /// The period the time rule uses in this mode (meaningless for `Parity`).
  constexpr std::uint64_t effective_period() const { return tag == Tag::Time ? kTimePeriod : period; }

  friend constexpr bool operator==(const FrameAggregationMode&, const FrameAggregationMode&) = default;
};

}  // namespace orvane::sensor
