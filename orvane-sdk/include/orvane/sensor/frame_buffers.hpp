// FrameBuffers: the point lists of a sensor's last frames, kept for its next
// ones. A frame's list is megabytes, allocated afresh each time it comes back
// from the system with pages the kernel must fault in and clear, one by one;
// a list kept here is written over in place. The processor of each sensor has
// its own, so a sensor keeps lists of its own frames' size, and they go when
// the sensor and its last frame are gone.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "orvane/packet/point.hpp"

namespace orvane::sensor {

class FrameBuffers : public std::enable_shared_from_this<FrameBuffers> {
 public:
  /// Freed lists kept at most: the next frame finds one even while the host
  /// still holds the frame before.
  static constexpr std::size_t kKept = 2;

  /// A batch with default header fields whose list is a freed frame's when
  /// there is one, points and all: the caller resizes it and writes over every
  /// point, so only what grows past that frame's size is cleared first. Freed
  /// on any thread, it comes back here while fewer than kKept wait.
  std::shared_ptr<packet::Points> take();

  /// Lists waiting to be taken again (for tests).
  std::size_t idle();

  FrameBuffers() { free_.reserve(kKept); }
  FrameBuffers(const FrameBuffers&) = delete;
  FrameBuffers& operator=(const FrameBuffers&) = delete;
  ~FrameBuffers();

 private:
  void give_back(packet::Points* batch) noexcept;

  std::mutex mu_;
  std::vector<packet::Points*> free_;
};

}  // namespace orvane::sensor
