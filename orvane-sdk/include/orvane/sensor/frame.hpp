// Frames: the batches of one sensor scan, shared read-only between the stages
// of a sensor (aggregator, calibrator, image organizer, processor).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "orvane/packet/point.hpp"

namespace orvane::sensor {

/// Room a frame's part list is created with.
inline constexpr std::size_t kFramePartsCapacity = 3072;

/// The record behind `shared` for the taking when this is its only holder,
/// else null. Records are built mutable and then shared read-only; the count
/// is read relaxed, so the fence orders the last other holder's reads before
/// the caller moves from the record.
template <typename T>
T* sole_holder(const std::shared_ptr<const T>& shared) {
  if (!shared || shared.use_count() != 1) return nullptr;
  std::atomic_thread_fence(std::memory_order_acquire);
  return const_cast<T*>(shared.get());
}

/// The point batches of one frame, in the order they were aggregated.
struct FrameInner {
  std::vector<packet::SharedPoints> parts;
};

/// The raw-point batches of one uncalibrated frame.
struct RawFrameInner {
  std::vector<packet::SharedRawPoints> parts;

  /// The body of `frame`: moved out when the caller holds the only reference,
  /// otherwise copied (the parts are shared again, never their points).
  static RawFrameInner from(std::shared_ptr<const RawFrameInner> frame) {
    if (!frame) return {};
    if (RawFrameInner* body = sole_holder(frame)) return std::move(*body);
    return *frame;
  }
};

/// A closed frame; consumers take its timestamp and handle from the first part.
using Frame = std::shared_ptr<const FrameInner>;
/// A closed frame of raw points.
using RawFrame = std::shared_ptr<const RawFrameInner>;

/// An empty part list with the room a frame starts with.
template <typename Part>
std::vector<Part> new_part_list() {
  std::vector<Part> parts;
  parts.reserve(kFramePartsCapacity);
  return parts;
}

}  // namespace orvane::sensor
