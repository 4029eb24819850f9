/*
 * Turns a handle into fixed-width hexadecimal text for messages.
 */
#include "setup/sensor_setup.hpp"

#include <cstdio>

namespace orvane::cffi {

std::string handle_hex(std::uint64_t handle) {
  // 2 for "0x", 16 digits, 1 for the NUL.
  char text[19];
  std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(handle));
  return text;
}

}  // namespace orvane::cffi
