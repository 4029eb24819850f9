// INFZ packets and the temperature list of the record they give.
#include <cstddef>
#include <cstdint>
#include <span>

#include <orvane/packet/sensor_info.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto info = orvane::packet::parse_infz(std::span<const std::uint8_t>(data, size), {7, 8});
  if (info.ok()) (void)info.value()->temperatures();
  return 0;
}
