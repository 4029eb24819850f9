// Little-endian reads and writes on byte buffers whose bounds the caller has checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane::sensor_config::packet::le {

// Needs at + 1 inside the span. 0x1234 is stored as 34 12.
inline void put16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Low half first, so 0x12345678 becomes 78 56 34 12.
inline void put32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v) {
  put16(out, at, static_cast<std::uint16_t>(v));
  put16(out, at + 2, static_cast<std::uint16_t>(v >> 16));
}

inline std::uint16_t get16(std::span<const std::uint8_t> in, std::size_t at) {
  // The bytes widen to int before the shift, so the high one is not lost.
  return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}

inline std::uint32_t get32(std::span<const std::uint8_t> in, std::size_t at) {
  // Widened to unsigned first, so a set top bit cannot overflow a signed int.
  return std::uint32_t{get16(in, at)} | (std::uint32_t{get16(in, at + 2)} << 16);
}

}  // namespace orvane::sensor_config::packet::le
