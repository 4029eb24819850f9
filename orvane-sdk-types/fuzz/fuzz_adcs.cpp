/*
 * Feeds each fuzz input unchanged to parse_adcs and discards the result.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include <orvane/packet/waveform.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)orvane::packet::parse_adcs(std::span<const std::uint8_t>(data, size), {7, 8});
  return 0;
}
