#include "orvane/sensor/frame_aggregator.hpp"

#include <limits>
#include <type_traits>
#include <utility>

namespace orvane::sensor {

namespace {

using packet::flag::FRAME_PARITY;

/// `timestamp` plus `delta`, held at the largest timestamp instead of wrapping.
std::int64_t saturating_add(std::int64_t timestamp, std::uint64_t delta) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Unsigned arithmetic: exact for every timestamp, negative ones included.
  const std::uint64_t room = kMax - static_cast<std::uint64_t>(timestamp);
  if (delta > room) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(timestamp) + delta);
}

template <class Batch>
using Shared = std::shared_ptr<const Batch>;

template <class Batch>
struct InnerOf;
template <>
struct InnerOf<packet::Points> {
  using type = FrameInner;
};
template <>
struct InnerOf<packet::RawPoints> {
  using type = RawFrameInner;
};

/// The closed frame of `parts`, which start over empty; null for no parts.
template <class Batch>
std::shared_ptr<const typename InnerOf<Batch>::type> close(std::vector<Shared<Batch>>& parts) {
  if (parts.empty()) return nullptr;
  using Inner = typename InnerOf<Batch>::type;
  auto frame = std::make_shared<Inner>();
  frame->parts = std::exchange(parts, new_part_list<Shared<Batch>>());
  return frame;
}

/// A batch with `like`'s header, `timestamp` and `points`.
template <class Batch, class P>
Shared<Batch> piece_of(const Batch& like, std::int64_t timestamp, std::vector<P> points) {
  auto out = std::make_shared<Batch>();
  out->points = std::move(points);
  out->handle = like.handle;
  out->timestamp = timestamp;
  out->receive_time = like.receive_time;
  out->sequence_id = like.sequence_id;
  if constexpr (std::is_same_v<Batch, packet::RawPoints>) out->has_sequence_id = like.has_sequence_id;
  return out;
}

/// Splits `batch` before point `r` (0 < r < size). The head keeps the batch's
/// own storage when nobody else holds the batch; the tail is always copied.
template <class Batch>
std::pair<Shared<Batch>, Shared<Batch>> split(Shared<Batch> batch, std::size_t r, std::int64_t tail_timestamp) {
  const auto& points = batch->points;
  using P = typename std::decay_t<decltype(points)>::value_type;
  std::vector<P> tail(points.begin() + static_cast<std::ptrdiff_t>(r), points.end());
  std::vector<P> head;
  if (Batch* only = sole_holder(batch)) {
    head = std::move(only->points);
    head.resize(r);
  } else {
    head.assign(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(r));
  }
  return {piece_of(*batch, batch->timestamp, std::move(head)), piece_of(*batch, tail_timestamp, std::move(tail))};
}

template <class Batch>
auto time_rule(AggregationState& s, std::vector<Shared<Batch>>& parts, Shared<Batch> batch, std::uint64_t period)
    -> decltype(close(parts)) {
  // A batch without points is a part like any other: only its timestamp counts.
  if (!batch) return nullptr;
  const std::int64_t timestamp = batch->timestamp;
  if (s.start_timestamp == 0 || timestamp < s.start_timestamp) s.start_timestamp = timestamp;
  // The start is never after the timestamp here, so the unsigned difference
  // is exact over the whole signed range.
  const std::uint64_t elapsed = static_cast<std::uint64_t>(timestamp) - static_cast<std::uint64_t>(s.start_timestamp);
  // The period is a signed value too: from 2^63 on it is negative, and every
  // batch lies past it.
  const auto signed_period = static_cast<std::int64_t>(period);
  const bool past = signed_period < 0 || elapsed > static_cast<std::uint64_t>(signed_period);
  if (past || parts.size() >= kTimeRuleMaxParts) {
    s.start_timestamp = timestamp;
    auto closed = close(parts);
    parts.push_back(std::move(batch));
    return closed;
  }
  parts.push_back(std::move(batch));
  return nullptr;
}

template <class Batch>
auto parity_rule(AggregationState& s, std::vector<Shared<Batch>>& parts, Shared<Batch> batch)
    -> decltype(close(parts)) {
  if (!batch || batch->points.empty()) return nullptr;
  const auto& points = batch->points;
  if (s.start_timestamp == 0) {
    s.start_timestamp = batch->timestamp;
    s.parity = points.front().flags & FRAME_PARITY;
  }
  if ((points.back().flags & FRAME_PARITY) == s.parity && parts.size() < kFramePartsCapacity) {
    parts.push_back(std::move(batch));
    return nullptr;
  }
  std::size_t r = 0;
  std::uint64_t elapsed = 0;
  while (r < points.size() && (points[r].flags & FRAME_PARITY) == s.parity) {
    elapsed += points[r].relative_timestamp;
    ++r;
  }
  if (r < points.size()) {
    s.start_timestamp = saturating_add(batch->timestamp, elapsed);
    s.parity = points[r].flags & FRAME_PARITY;
  }
  Shared<Batch> head;
  Shared<Batch> tail;
  if (r == points.size()) {
    head = std::move(batch);
  } else if (r == 0) {
    // The whole batch starts the next frame; its start is its own timestamp.
    tail = std::move(batch);
  } else {
    std::tie(head, tail) = split(std::move(batch), r, s.start_timestamp);
  }
  if (head) parts.push_back(std::move(head));
  auto closed = close(parts);
  if (tail) parts.push_back(std::move(tail));
  return closed;
}

}  // namespace

Frame aggregate_points_time(AggregationState& state, PointParts& parts, packet::SharedPoints batch,
                            std::uint64_t period) {
  return time_rule(state, parts, std::move(batch), period);
}

Frame aggregate_points_parity(AggregationState& state, PointParts& parts, packet::SharedPoints batch) {
  return parity_rule(state, parts, std::move(batch));
}

RawFrame aggregate_raw_points_time(AggregationState& state, RawPointParts& parts, packet::SharedRawPoints batch,
                                   std::uint64_t period) {
  return time_rule(state, parts, std::move(batch), period);
}

RawFrame aggregate_raw_points_parity(AggregationState& state, RawPointParts& parts, packet::SharedRawPoints batch) {
  return parity_rule(state, parts, std::move(batch));
}

// The lists start without room: a sensor sends points or raw points, and one
// that never sends (a sender that only ever announced itself) costs little.
// They get their room when they first fill up or a frame closes.
FrameAggregator::FrameAggregator(std::uint64_t handle, FrameAggregationMode mode) : handle_(handle), mode_(mode) {}

namespace {

/// Takes the pending list out when it is full, leaving an empty one with room.
template <class T>
std::vector<T> take_when_full(std::vector<T>& pending) {
  if (pending.size() < kPendingBatches) return {};
  std::vector<T> fresh;
  fresh.reserve(kPendingBatches);
  return std::exchange(pending, std::move(fresh));
}

}  // namespace

Task<void> FrameAggregator::handle(packet::SharedPoints batch, Context<FrameAggregator>&) {
  // Other sensors' batches never count; batches without points do.
  if (!batch || batch->handle != handle_) co_return;
  pending_points_.push_back(std::move(batch));
  auto ready = take_when_full(pending_points_);
  for (auto& next : ready) {
    Frame closed = mode_.tag == FrameAggregationMode::Tag::Parity
                       ? aggregate_points_parity(state_, frame_parts_, std::move(next))
                       : aggregate_points_time(state_, frame_parts_, std::move(next), mode_.effective_period());
    if (closed) co_await notify_observers(frame_observers_, std::move(closed));
  }
}

Task<void> FrameAggregator::handle(packet::SharedRawPoints batch, Context<FrameAggregator>&) {
  if (!batch || batch->handle != handle_) co_return;
  pending_raw_points_.push_back(std::move(batch));
  auto ready = take_when_full(pending_raw_points_);
  for (auto& next : ready) {
    RawFrame closed = mode_.tag == FrameAggregationMode::Tag::Parity
                          ? aggregate_raw_points_parity(state_, raw_frame_parts_, std::move(next))
                          : aggregate_raw_points_time(state_, raw_frame_parts_, std::move(next),
                                                      mode_.effective_period());
    if (closed) co_await notify_observers(raw_frame_observers_, std::move(closed));
  }
}

Task<void> FrameAggregator::handle(command::SetFrameAggregationMode m, Context<FrameAggregator>&) {
  mode_ = m.mode;
  co_return;
}

}  // namespace orvane::sensor
