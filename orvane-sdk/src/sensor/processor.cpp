#include "orvane/sensor/processor.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvane::sensor {

namespace {

/// Asks for the start of `points` to be fetched into the caches ahead of its
/// copy; the CPU's own prefetcher follows a longer list once it is read.
void prefetch_points(const std::vector<packet::Point>& points) {
  constexpr std::size_t kAhead = 4096;
  const auto* at = reinterpret_cast<const char*>(points.data());
  const auto* end = at + std::min(points.size() * sizeof(packet::Point), kAhead);
  for (; at < end; at += 64) __builtin_prefetch(at);
}

}  // namespace

packet::SharedPoints concatenate(Frame frame, FrameBuffers* buffers) {
  if (!frame) return nullptr;
  // The parts are moved out when this frame is held only here.
  std::vector<packet::SharedPoints> parts;
  if (FrameInner* body = sole_holder(frame)) {
    parts = std::move(body->parts);
  } else {
    parts = frame->parts;
  }
  frame.reset();
  std::erase(parts, nullptr);
  if (parts.empty()) return nullptr;

  std::size_t total = 0;
  for (const auto& part : parts) total += part->points.size();
  if (total == 0) return nullptr;

  packet::Points* only = parts.size() == 1 ? sole_holder(parts.front()) : nullptr;
  auto out = only != nullptr || buffers == nullptr ? std::make_shared<packet::Points>() : buffers->take();
  const packet::Points& first = *parts.front();
  out->handle = first.handle;
  out->timestamp = first.timestamp;
  out->receive_time = first.receive_time;
  out->sequence_id = first.sequence_id;
  if (only != nullptr) {
    // A frame of one batch that nobody else holds: its list is the result.
    out->points = std::move(only->points);
    return out;
  }
  // At most one allocation, at the final size, then one block copy of each
  // part's points over the list (a kept list is cleared only where it grows;
  // a point has default member values, so the vector's own range insert would
  // copy it field by field).
  if (out->points.capacity() < total) out->points.clear();  // nothing old to move to the new storage
  out->points.resize(total);
  packet::Point* to = out->points.data();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A frame's batches have long left the caches: the next one's points are
    // fetched while this one's are copied.
    if (i + 1 < parts.size()) prefetch_points(parts[i + 1]->points);
    if (i + 2 < parts.size()) __builtin_prefetch(parts[i + 2].get());
    const auto& from = parts[i]->points;
    if (from.empty()) continue;
    std::memcpy(to, from.data(), from.size() * sizeof(packet::Point));
    to += from.size();
  }
  return out;
}

Task<void> Processor::handle(Frame frame, Context<Processor>&) {
  auto points = concatenate(std::move(frame), buffers_.get());
  if (!points) co_return;
  co_await notify_observers(frame_listeners_, std::move(points));
}

Task<void> Processor::handle(Image image, Context<Processor>&) {
  if (!image) co_return;
  co_await notify_observers(image_listeners_, std::move(image));
}

}  // namespace orvane::sensor
