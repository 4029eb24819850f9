// The shared range image of one frame, declared for those that only pass it on.
#pragma once

#include <memory>

namespace orvane::sensor {
struct ImageInner;
using Image = std::shared_ptr<const ImageInner>;
}  // namespace orvane::sensor
