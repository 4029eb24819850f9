// Whole-record stores of output points: the fields are packed into 64-bit
// words and written at once, which takes a third of the stores of writing
// field by field and never reads a partly written record back.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include <orvane/packet/point.hpp>

namespace orvane::packet::store {

static_assert(std::endian::native == std::endian::little, "records are packed for a little-endian host");

inline void raw_point(RawPoint& p, std::int32_t raw_x, std::int32_t raw_z, std::uint32_t range, std::uint16_t intensity,
                      std::uint16_t relative_timestamp, std::uint16_t flags, std::uint16_t channel_id,
                      std::uint16_t tx_value) noexcept {
  // Three separate word stores: a packed array copied at once would go
  // through the stack and stall on store forwarding.
  const std::uint64_t a =
      std::uint64_t{static_cast<std::uint32_t>(raw_x)} | (std::uint64_t{static_cast<std::uint32_t>(raw_z)} << 32);
  const std::uint64_t b =
      std::uint64_t{range} | (std::uint64_t{intensity} << 32) | (std::uint64_t{relative_timestamp} << 48);
  const std::uint64_t c = std::uint64_t{flags} | (std::uint64_t{channel_id} << 16) | (std::uint64_t{tx_value} << 32);
  auto* bytes = reinterpret_cast<unsigned char*>(&p);
  std::memcpy(bytes, &a, 8);
  std::memcpy(bytes + 8, &b, 8);
  std::memcpy(bytes + 16, &c, 8);
}

inline void point(Point& p, std::int32_t x, std::int32_t y, std::int32_t z, std::uint16_t reflectivity,
                  std::uint16_t relative_timestamp, std::uint16_t flags, std::uint16_t channel_id) noexcept {
  const std::uint64_t a = std::uint64_t{static_cast<std::uint32_t>(x)} | (std::uint64_t{static_cast<std::uint32_t>(y)} << 32);
  const std::uint64_t b = std::uint64_t{static_cast<std::uint32_t>(z)} | (std::uint64_t{reflectivity} << 32) |
                          (std::uint64_t{relative_timestamp} << 48);
  const std::uint32_t c = std::uint32_t{flags} | (std::uint32_t{channel_id} << 16);
  auto* bytes = reinterpret_cast<unsigned char*>(&p);
  std::memcpy(bytes, &a, 8);
  std::memcpy(bytes + 8, &b, 8);
  std::memcpy(bytes + 16, &c, 4);
}

}  // namespace orvane::packet::store
