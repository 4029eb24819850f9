// How many threads this process can run at once: what sizes the SDK runtime,
// the data-parallel pool and the calibration stages.
#pragma once

#include <cstddef>

namespace orvane {

/// The CPUs this process may run on: the calling thread's affinity and, on
/// Linux, the CPU quota of its control group; 0 when it cannot be told.
std::size_t available_parallelism() noexcept;

}  // namespace orvane
