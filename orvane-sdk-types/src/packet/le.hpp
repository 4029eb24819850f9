// Little-endian field loads from packet bytes. Callers check the length first;
// the byte-wise form compiles to plain loads and never depends on alignment.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace orvane::packet::le {

inline std::uint16_t u16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t u24(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}
inline std::uint32_t u32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t u64(const std::uint8_t* p) noexcept {
  return std::uint64_t{u32(p)} | (std::uint64_t{u32(p + 4)} << 32);
}
inline std::int16_t i16(const std::uint8_t* p) noexcept { return static_cast<std::int16_t>(u16(p)); }
inline std::int64_t i64(const std::uint8_t* p) noexcept { return static_cast<std::int64_t>(u64(p)); }
inline float f32(const std::uint8_t* p) noexcept { return std::bit_cast<float>(u32(p)); }

/// True when the payload is long enough and begins with the four-byte signature.
inline bool has_signature(std::span<const std::uint8_t> payload, std::string_view signature) noexcept {
  return payload.size() >= signature.size() &&
         std::memcmp(payload.data(), signature.data(), signature.size()) == 0;
}

}  // namespace orvane::packet::le
