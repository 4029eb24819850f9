// The shared range-image record, declared only: the stages that pass images on
// (the processor) never look inside one.
#pragma once

#include <memory>

namespace orvane::sensor {

struct ImageInner;
/// One range image, shared read-only by every listener that receives it.
using Image = std::shared_ptr<const ImageInner>;

}  // namespace orvane::sensor
