#include "orvane/sensor/processor.hpp"

#include <vector>

namespace orvane::sensor {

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
  // At most one allocation, at the final size, then one copy of each part's points.
  out->points.reserve(total);
  for (const auto& part : parts) out->points.insert(out->points.end(), part->points.begin(), part->points.end());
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
