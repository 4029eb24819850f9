#include "orvane/sensor/frame_buffers.hpp"

#include <utility>

namespace orvane::sensor {

std::shared_ptr<packet::Points> FrameBuffers::take() {
  std::unique_ptr<packet::Points> batch;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      batch.reset(free_.back());
      free_.pop_back();
    }
  }
  if (batch) {
    // The points stay: the caller sizes the list and writes over all of it.
    auto points = std::move(batch->points);
    *batch = packet::Points{};
    batch->points = std::move(points);
  } else {
    batch = std::make_unique<packet::Points>();
  }
  // The deleter holds the pool: a frame may outlive its sensor.
  return std::shared_ptr<packet::Points>(batch.release(),
                                         [pool = shared_from_this()](packet::Points* p) { pool->give_back(p); });
}

std::size_t FrameBuffers::idle() {
  std::lock_guard lock(mu_);
  return free_.size();
}

void FrameBuffers::give_back(packet::Points* batch) noexcept {
  {
    std::lock_guard lock(mu_);
    if (free_.size() < kKept) {
      free_.push_back(batch);
      return;
    }
  }
  delete batch;
}

FrameBuffers::~FrameBuffers() {
  for (auto* batch : free_) delete batch;
}

}  // namespace orvane::sensor
