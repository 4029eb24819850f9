// Processor: the last stage before a sensor's frame and image listeners. Each
// frame becomes one point batch holding the points of all its parts; images
// are passed on unchanged.
#pragma once

#include <utility>

#include "orvane/actor/actor.hpp"
#include "orvane/packet/point.hpp"
#include "orvane/sensor/commands.hpp"
#include "orvane/sensor/frame.hpp"
#include "orvane/sensor/frame_buffers.hpp"
#include "orvane/sensor/image_fwd.hpp"
#include "orvane/sensor/sensor_error.hpp"

namespace orvane::sensor {

/// One batch with the header of the frame's first part and the points of all
/// its parts in order; null for a frame without parts or without points.
/// Point lists are moved out of parts that nobody else holds; a list copied
/// together from several parts goes into one of `buffers`, when given.
packet::SharedPoints concatenate(Frame frame, FrameBuffers* buffers = nullptr);

class Processor : public Actor<Processor> {
 public:
  using Error = SensorError;

  ObserverSet<packet::SharedPoints>& observers(ObserversOf<packet::SharedPoints>) { return frame_listeners_; }
  ObserverSet<Image>& observers(ObserversOf<Image>) { return image_listeners_; }

  Task<void> handle(Frame frame, Context<Processor>& ctx);
  Task<void> handle(Image image, Context<Processor>& ctx);
  bool handle(HasFrameListener) { return !frame_listeners_.empty(); }
  bool handle(HasImageListener) { return !image_listeners_.empty(); }
  std::pair<bool, bool> handle(ListenerKinds) { return {!frame_listeners_.empty(), !image_listeners_.empty()}; }

 private:
  ObserverSet<packet::SharedPoints> frame_listeners_;
  ObserverSet<Image> image_listeners_;
  std::shared_ptr<FrameBuffers> buffers_ = std::make_shared<FrameBuffers>();
};

}  // namespace orvane::sensor
