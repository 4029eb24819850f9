// The range image of one frame of a Zenth-family sensor: a complete 32-bit
// bit-field bitmap (a BMP information header without the file header, then the
// pixel rows), so that a listener can store or show it as it comes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane/sensor/image_fwd.hpp"

namespace orvane::sensor {

/// The bitmap and the identity of the frame it shows; never changed once built.
struct ImageInner {
  /// The 56-byte header followed by the pixel rows.
  std::vector<std::uint8_t> data;
  /// The sensor handle, timestamp and receive time of the frame's first batch.
  std::uint64_t handle = 0;
  std::int64_t timestamp = 0;
  std::int64_t receive_time = 0;
};

namespace bitmap {

inline constexpr std::size_t kHeaderSize = 56;
inline constexpr std::uint16_t kPlanes = 1;
inline constexpr std::uint16_t kBitsPerPixel = 32;
/// Pixel fields defined by the bit masks.
inline constexpr std::uint32_t kBitFields = 3;
inline constexpr std::uint32_t kReflectivityMask = 0x000003FF;
inline constexpr std::uint32_t kDistanceLowMask = 0x000FFC00;
inline constexpr std::uint32_t kDistanceHighMask = 0x3FF00000;
inline constexpr std::uint32_t kAlphaMask = 0xC0000000;
inline constexpr std::uint32_t kMaxReflectivity = 1023;
inline constexpr std::uint32_t kMaxDistance = 0xFFFFF;

/// What the header says about the picture.
struct Geometry {
  std::int32_t width = 0;   ///< columns
  std::int32_t height = 0;  ///< rows; the first stored row is the bottom one
  std::int32_t pixels_per_metre_x = 0;
  std::int32_t pixels_per_metre_y = 0;
};

/// Bytes of one pixel row of `width` columns (rows are padded to 4 bytes).
constexpr std::size_t row_stride(std::int32_t width) noexcept {
  const auto w = static_cast<std::size_t>(width < 0 ? 0 : width);
  return ((w * 4 + 3) / 4) * 4;
}

/// The pixel-data size of the geometry, or nothing when it is not a positive
/// picture whose size fits the header's 32-bit field.
std::optional<std::uint32_t> pixel_data_size(std::int32_t width, std::int32_t height) noexcept;

/// The 56 header bytes for `geometry` with `data_size` bytes of pixels.
std::array<std::uint8_t, kHeaderSize> header(const Geometry& geometry, std::uint32_t data_size) noexcept;

/// A zeroed bitmap with its header written, or nothing for a geometry that
/// `pixel_data_size` refuses.
std::optional<std::vector<std::uint8_t>> blank(const Geometry& geometry);

/// Pixels per metre of `count` pixels over a field of view from `low` to
/// `high` degrees, limited to the 32-bit range (a zero-width view gives the maximum).
std::int32_t pixels_per_metre(std::int32_t count, float low, float high) noexcept;

/// One pixel: reflectivity in hundredths in bits 0 to 9, distance in
/// millimetres in bits 10 to 29 (both rounded down and saturated, not-a-number
/// giving 0), and alpha 3 for a valid measurement, 0 for an invalid one.
std::uint32_t pixel_word(double distance_metres, double reflectivity, bool valid) noexcept;

/// Writes `word` at `column` of `row`; false, writing nothing, outside the picture.
bool put_pixel(std::span<std::uint8_t> data, std::int32_t width, std::int32_t height, std::int64_t row,
               std::int64_t column, std::uint32_t word) noexcept;

/// The pixel at `column` of `row`, or nothing outside the picture or the buffer.
std::optional<std::uint32_t> pixel_at(std::span<const std::uint8_t> data, std::int32_t width, std::int32_t height,
                                      std::int64_t row, std::int64_t column) noexcept;

}  // namespace bitmap
}  // namespace orvane::sensor
