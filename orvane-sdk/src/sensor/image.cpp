// The byte layout of range images: header, pixel words and their placement.
#include "orvane/sensor/image.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace orvane::sensor::bitmap {

namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;
/// The viewing distance, in metres, at which a pixel spans one pixel-per-metre unit.
constexpr double kViewDistance = 0.3;

// The bytes are written one by one, lowest first, so the picture is the same on any host byte
// order. For example 0x01020304 is stored as 04 03 02 01. The caller must have four bytes free at
// `at`.
void put_u32(std::uint8_t* at, std::uint32_t v) noexcept {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
  at[2] = static_cast<std::uint8_t>(v >> 16);
  at[3] = static_cast<std::uint8_t>(v >> 24);
}

void put_u16(std::uint8_t* at, std::uint16_t v) noexcept {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_i32(std::uint8_t* at, std::int32_t v) noexcept { put_u32(at, static_cast<std::uint32_t>(v)); }

/// The float nearest to `value`, infinite beyond the float range (where a
/// plain conversion is undefined).
float to_float(double value) noexcept {
  // NaN fails both comparisons below and stays NaN through the cast; floor_field later turns it
  // into 0.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

/// `value` rounded down and limited to 0..`limit`; not-a-number gives 0.
std::uint32_t floor_field(float value, std::uint32_t limit) noexcept {
  if (!(value > 0.0F)) return 0;  // also NaN
  const double down = std::floor(static_cast<double>(value));
  // The limit is compared in double before the cast, so an infinite or huge value ends at `limit`
  // and the conversion to an integer stays in range.
  if (down >= static_cast<double>(limit)) return limit;
  return static_cast<std::uint32_t>(down);
}

/// Byte offset of a pixel, or nothing outside the picture or the buffer.
std::optional<std::size_t> pixel_offset(std::size_t size, std::int32_t width, std::int32_t height, std::int64_t row,
                                        std::int64_t column) noexcept {
  // The signs are checked first because a negative row or column would become a huge offset once
  // cast to an unsigned type.
  if (row < 0 || column < 0 || row >= height || column >= width) return std::nullopt;
  const std::size_t at = kHeaderSize + static_cast<std::size_t>(row) * row_stride(width) +
                         static_cast<std::size_t>(column) * 4;
  // `at > size` has to come first: it keeps `size - at` from wrapping around when the buffer is
  // shorter than the offset.
  if (at > size || size - at < 4) return std::nullopt;
  return at;
}

}  // namespace

// Gives nothing for an empty picture or for one whose pixels and header together would exceed 32
// bits. The product is formed in 64 bits so that it can be compared before it is narrowed.
std::optional<std::uint32_t> pixel_data_size(std::int32_t width, std::int32_t height) noexcept {
  if (width <= 0 || height <= 0) return std::nullopt;
  const std::uint64_t size = static_cast<std::uint64_t>(row_stride(width)) * static_cast<std::uint64_t>(height);
  if (size > std::numeric_limits<std::uint32_t>::max() - kHeaderSize) return std::nullopt;
  return static_cast<std::uint32_t>(size);
}

std::array<std::uint8_t, kHeaderSize> header(const Geometry& g, std::uint32_t data_size) noexcept {
  // Zero-filled first, so a byte that no field below writes stays 0.
  std::array<std::uint8_t, kHeaderSize> h{};
  put_u32(&h[0], static_cast<std::uint32_t>(kHeaderSize));
  put_i32(&h[4], g.width);
  put_i32(&h[8], g.height);
  put_u16(&h[12], kPlanes);
  put_u16(&h[14], kBitsPerPixel);
  put_u32(&h[16], kBitFields);
  put_u32(&h[20], data_size);
  put_i32(&h[24], g.pixels_per_metre_x);
  put_i32(&h[28], g.pixels_per_metre_y);
  put_u32(&h[32], 0);  // colours used
  put_u32(&h[36], 0);  // important colours
  put_u32(&h[40], kReflectivityMask);
  // The masks tell a reader where pixel_word puts its fields, so a change to the packing there has
  // to be matched here.
  put_u32(&h[44], kDistanceLowMask);
  put_u32(&h[48], kDistanceHighMask);
  put_u32(&h[52], kAlphaMask);
  return h;
}

// Pixels nobody writes later stay word 0, the same word pixel_word gives for an invalid point with
// zero distance and reflectivity.
std::optional<std::vector<std::uint8_t>> blank(const Geometry& geometry) {
  const auto size = pixel_data_size(geometry.width, geometry.height);
  if (!size) return std::nullopt;
  std::vector<std::uint8_t> data(kHeaderSize + *size, 0);
  const auto h = header(geometry, *size);
  std::memcpy(data.data(), h.data(), h.size());
  return data;
}

// Divides the pixel count by the width of the field of view at the viewing distance, taken as
// angle times distance. 1000 pixels over 0 to 60 degrees span 1.0472 * 0.3 = 0.31416 metres, which
// gives 3183. An empty field of view divides by zero and ends at the largest value, and a reversed
// one gives 0.
std::int32_t pixels_per_metre(std::int32_t count, float low, float high) noexcept {
  const double span = (static_cast<double>(high) - static_cast<double>(low)) * kRadiansPerDegree * kViewDistance;
  const double value = std::floor(std::fabs(static_cast<double>(count)) / span);
  // NaN comes from a zero count over an empty span, or from NaN limits. It would fail both
  // comparisons below and reach the cast, so it is caught here.
  if (std::isnan(value)) return 0;
  if (value <= 0.0) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(value);
}

// Packs reflectivity in hundredths from bit 0 and distance in millimetres from bit 10. With both
// below their limits, 1.5 metres and 0.5 give 1500 << 10 | 50 = 1536050. The fields are joined
// with a plain OR, so kMaxReflectivity must fit in ten bits and kMaxDistance must stay clear of
// the alpha bits.
std::uint32_t pixel_word(double distance_metres, double reflectivity, bool valid) noexcept {
  const float millimetres = to_float(distance_metres) * 1000.0F;
  const float hundredths = to_float(reflectivity) * 100.0F;
  std::uint32_t word = floor_field(hundredths, kMaxReflectivity) | (floor_field(millimetres, kMaxDistance) << 10);
  if (valid) word |= kAlphaMask;
  return word;
}

// Returns false and leaves the buffer untouched when the pixel lies outside the picture or the
// buffer, so callers may pass positions they have not checked.
bool put_pixel(std::span<std::uint8_t> data, std::int32_t width, std::int32_t height, std::int64_t row,
               std::int64_t column, std::uint32_t word) noexcept {
  const auto at = pixel_offset(data.size(), width, height, row, column);
  if (!at) return false;
  put_u32(data.data() + *at, word);
  return true;
}

// Reads back the word in the byte order put_u32 writes, with the same bounds as put_pixel.
std::optional<std::uint32_t> pixel_at(std::span<const std::uint8_t> data, std::int32_t width, std::int32_t height,
                                      std::int64_t row, std::int64_t column) noexcept {
  const auto at = pixel_offset(data.size(), width, height, row, column);
  if (!at) return std::nullopt;
  const std::uint8_t* p = data.data() + *at;
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace orvane::sensor::bitmap
