// Linux: the shared library is linked with -z nodelete, so dlclose never
// unmaps its code.
#include "orvane/runtime/module_pin.hpp"

namespace orvane {

void pin_module_containing(const void*) noexcept {}

}  // namespace orvane
