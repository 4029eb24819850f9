// The records in which measurements leave the decoders: points with Cartesian
// coordinates, uncalibrated raw points, and their shared batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace orvane::packet {

/// Bits of `Point::flags` and `RawPoint::flags`.
namespace flag {
inline constexpr std::uint16_t RETURN_BIT0 = 0x0001;
inline constexpr std::uint16_t RETURN_BIT1 = 0x0002;
inline constexpr std::uint16_t FRAME_PARITY = 0x0004;
inline constexpr std::uint16_t COLUMN = 0x0008;
/// Range and intensity were replaced by the second return (ghost test).
inline constexpr std::uint16_t GHOST_REPLACED = 0x0010;
/// The measurement is to be treated as invalid.
inline constexpr std::uint16_t INVALID = 0x0020;
inline constexpr std::uint16_t RETURN_BIT7 = 0x0080;
inline constexpr std::uint16_t RETURN_BIT8 = 0x0100;
/// `intensity` is not the time-of-flight intensity.
inline constexpr std::uint16_t ALT_INTENSITY = 0x8000;
/// Points with either bit are the ghost test's reference points.
inline constexpr std::uint16_t REFERENCE = RETURN_BIT1 | RETURN_BIT8;
}  // namespace flag

/// One point; byte for byte the C interface's 20-byte point record.
struct Point {
  std::int32_t x = 0;  ///< 1/65536 m
  std::int32_t y = 0;  ///< 1/65536 m
  std::int32_t z = 0;  ///< 1/65536 m
  std::uint16_t reflectivity = 0;
  std::uint16_t relative_timestamp = 0;  ///< microseconds after the previous point
  std::uint16_t flags = 0;
  std::uint16_t channel_id = 0;
};

// The decoders write whole records at these offsets (src/packet/store.hpp).
static_assert(std::is_standard_layout_v<Point> && std::is_trivially_copyable_v<Point>);
static_assert(sizeof(Point) == 20 && alignof(Point) == 4);
static_assert(offsetof(Point, x) == 0);
static_assert(offsetof(Point, y) == 4);
static_assert(offsetof(Point, z) == 8);
static_assert(offsetof(Point, reflectivity) == 12);
static_assert(offsetof(Point, relative_timestamp) == 14);
static_assert(offsetof(Point, flags) == 16);
static_assert(offsetof(Point, channel_id) == 18);

/// One uncalibrated measurement.
struct RawPoint {
  std::int32_t raw_x = 0;
  std::int32_t raw_z = 0;
  std::uint32_t range = 0;
  std::uint16_t intensity = 0;
  std::uint16_t relative_timestamp = 0;
  std::uint16_t flags = 0;
  std::uint16_t channel_id = 0;
  std::uint16_t tx_value = 0;
};

static_assert(std::is_standard_layout_v<RawPoint> && std::is_trivially_copyable_v<RawPoint>);
static_assert(sizeof(RawPoint) == 24 && alignof(RawPoint) == 4);
static_assert(offsetof(RawPoint, raw_x) == 0);
static_assert(offsetof(RawPoint, raw_z) == 4);
static_assert(offsetof(RawPoint, range) == 8);
static_assert(offsetof(RawPoint, intensity) == 12);
static_assert(offsetof(RawPoint, relative_timestamp) == 14);
static_assert(offsetof(RawPoint, flags) == 16);
static_assert(offsetof(RawPoint, channel_id) == 18);
static_assert(offsetof(RawPoint, tx_value) == 20);

/// The points of one packet (or, later, of one frame).
struct Points {
  std::vector<Point> points;
  std::uint64_t handle = 0;
  std::int64_t timestamp = 0;     ///< sensor timestamp, microseconds
  std::int64_t receive_time = 0;  ///< microseconds since the Unix epoch
  std::uint32_t sequence_id = 0;
};

/// The raw points of one packet or of one assembled set.
struct RawPoints {
  std::vector<RawPoint> points;
  std::uint64_t handle = 0;
  std::int64_t timestamp = 0;
  std::int64_t receive_time = 0;
  std::uint32_t sequence_id = 0;
  /// False only for layouts that carry no sequence id (SRAX).
  bool has_sequence_id = false;
};

/// Batches are immutable once built and shared by reference count.
using SharedPoints = std::shared_ptr<const Points>;
using SharedRawPoints = std::shared_ptr<const RawPoints>;

}  // namespace orvane::packet
