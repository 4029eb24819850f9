/*
 * Counts the set bits of the process's affinity mask, or asks the standard library when there is
 * no usable mask.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "orvane/runtime/available_parallelism.hpp"

#include <bit>
#include <cstdint>
#include <thread>

namespace orvane {

std::size_t available_parallelism() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  // With threads in several processor groups, the call succeeds but gives zero masks.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
    return static_cast<std::size_t>(std::popcount(static_cast<std::uintptr_t>(process)));
  }
  return std::thread::hardware_concurrency();
}

}  // namespace orvane
