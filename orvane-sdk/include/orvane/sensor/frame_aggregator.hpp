// FrameAggregator: groups one sensor's point and raw-point batches into frames,
// by batch time or by the points' frame parity bit, and publishes each closed
// frame. The rules are pure functions over AggregationState; the actor holds
// the state, the pending batches and the observers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane/actor/actor.hpp"
#include "orvane/packet/point.hpp"
#include "orvane/sensor/commands.hpp"
#include "orvane/sensor/frame.hpp"
#include "orvane/sensor/frame_aggregation_mode.hpp"
#include "orvane/sensor/sensor_error.hpp"

namespace orvane::sensor {

/// Batches of one kind that wait until this many are pending, then are
/// aggregated together.
inline constexpr std::size_t kPendingBatches = 128;

/// The time rule closes a frame at this many parts even when the timestamps
/// never move past the period, so a sensor whose clock stands still cannot
/// grow one frame without bound.
inline constexpr std::size_t kTimeRuleMaxParts = 4 * kFramePartsCapacity;

/// The part lists under construction: one per batch kind.
using PointParts = std::vector<packet::SharedPoints>;
using RawPointParts = std::vector<packet::SharedRawPoints>;

/// What both rules and both batch kinds read and move.
struct AggregationState {
  /// Start of the current frame; 0 means not started.
  std::int64_t start_timestamp = 0;
  /// Parity bit (0 or 4) of the current frame.
  std::uint16_t parity = 0;

  friend bool operator==(const AggregationState&, const AggregationState&) = default;
};

// The rules. Each takes one batch and returns the frame it closes, or null.
// A batch without points is a part for the time rule; the parity rule, which
// needs a first and a last point, skips it and changes nothing.

/// Time rule: the frame closes at the first batch more than `period` after its start.
Frame aggregate_points_time(AggregationState& state, PointParts& parts, packet::SharedPoints batch,
                            std::uint64_t period);
/// Parity rule: the frame closes where the parity bit of the points changes.
Frame aggregate_points_parity(AggregationState& state, PointParts& parts, packet::SharedPoints batch);
RawFrame aggregate_raw_points_time(AggregationState& state, RawPointParts& parts, packet::SharedRawPoints batch,
                                   std::uint64_t period);
RawFrame aggregate_raw_points_parity(AggregationState& state, RawPointParts& parts, packet::SharedRawPoints batch);

class FrameAggregator : public Actor<FrameAggregator> {
 public:
  using Error = SensorError;
  static constexpr std::size_t mailbox_capacity = 256;

  FrameAggregator(std::uint64_t handle, FrameAggregationMode mode);

  ObserverSet<Frame>& observers(ObserversOf<Frame>) { return frame_observers_; }
  ObserverSet<RawFrame>& observers(ObserversOf<RawFrame>) { return raw_frame_observers_; }

  Task<void> handle(packet::SharedPoints batch, Context<FrameAggregator>& ctx);
  Task<void> handle(packet::SharedRawPoints batch, Context<FrameAggregator>& ctx);
  Task<void> handle(command::SetFrameAggregationMode m, Context<FrameAggregator>& ctx);

  const FrameAggregationMode& mode() const noexcept { return mode_; }

 private:
  std::uint64_t handle_;
  FrameAggregationMode mode_;
  AggregationState state_;
  PointParts pending_points_;
  PointParts frame_parts_;
  RawPointParts pending_raw_points_;
  RawPointParts raw_frame_parts_;
  ObserverSet<Frame> frame_observers_;
  ObserverSet<RawFrame> raw_frame_observers_;
};

}  // namespace orvane::sensor
