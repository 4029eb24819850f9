// The core's records seen as the C records the host receives. The C records
// are the leading bytes of the core's own, so a view is a pointer, never a copy;
// the assertions below keep the two layouts in step.
#pragma once

#include <velorin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <orvane/packet/panic.hpp>
#include <orvane/packet/point.hpp>
#include <orvane/packet/sensor_info.hpp>
#include <orvane/source/packet.hpp>

namespace orvane::cffi {

// The sizes must be equal, not merely compatible, because a batch is handed over as an array: the
// host steps from point i to point i + 1 by its own sizeof, so one extra byte on either side would
// shift every point after the first.
static_assert(sizeof(OrvanePointEx) == sizeof(packet::Point) && alignof(OrvanePointEx) == alignof(packet::Point));
static_assert(offsetof(OrvanePointEx, x) == offsetof(packet::Point, x));
static_assert(offsetof(OrvanePointEx, y) == offsetof(packet::Point, y));
static_assert(offsetof(OrvanePointEx, z) == offsetof(packet::Point, z));
static_assert(offsetof(OrvanePointEx, reflectivity) == offsetof(packet::Point, reflectivity));
// The two sides name this field differently; it is the delta that copy_frame adds to its running
// timestamp.
static_assert(offsetof(OrvanePointEx, time_delta) == offsetof(packet::Point, relative_timestamp));
static_assert(offsetof(OrvanePointEx, flags) == offsetof(packet::Point, flags));
static_assert(offsetof(OrvanePointEx, channel_id) == offsetof(packet::Point, channel_id));

// Both sizes assume 8-byte pointers: the eight array pointers an OrvaneFrameArrays carries take 8
// * 8 = 64 bytes, so a build with 4-byte pointers stops here.
static_assert(sizeof(OrvaneFrameRecord) == 32 && sizeof(OrvaneFrameArrays) == 64);

static_assert(sizeof(OrvaneSensorInformation) == packet::SENSOR_INFORMATION_C_SIZE);
// At most, not equal: a stricter aligned core record can still be read through the C type. Records
// are viewed one at a time, so no array stride has to match.
static_assert(alignof(OrvaneSensorInformation) <= alignof(packet::SensorInfoRecord));
static_assert(offsetof(OrvaneSensorInformation, serial_number) == offsetof(packet::SensorInfoRecord, serial_number));
static_assert(offsetof(OrvaneSensorInformation, handle) == offsetof(packet::SensorInfoRecord, handle));
static_assert(offsetof(OrvaneSensorInformation, model) == offsetof(packet::SensorInfoRecord, model));
static_assert(offsetof(OrvaneSensorInformation, channel_count) == offsetof(packet::SensorInfoRecord, channel_count));
static_assert(offsetof(OrvaneSensorInformation, temperature) == offsetof(packet::SensorInfoRecord, temperature));
static_assert(offsetof(OrvaneSensorInformation, body_float) == offsetof(packet::SensorInfoRecord, body_float));
static_assert(offsetof(OrvaneSensorInformation, payload) == offsetof(packet::SensorInfoRecord, payload));
static_assert(offsetof(OrvaneSensorInformation, body) == offsetof(packet::SensorInfoRecord, body));

static_assert(sizeof(OrvanePanicMessage) == packet::PANIC_C_RECORD_SIZE);
static_assert(alignof(OrvanePanicMessage) <= alignof(packet::PanicMessage));
// Fields are paired by position, as most names differ. An offset check catches a moved field, but
// not a changed type of the same width.
static_assert(offsetof(OrvanePanicMessage, handle) == offsetof(packet::PanicMessage, sensor_handle));
static_assert(offsetof(OrvanePanicMessage, header_word) == offsetof(packet::PanicMessage, header_u32_4));
static_assert(offsetof(OrvanePanicMessage, body_bytes) == offsetof(packet::PanicMessage, header_bytes_12));
static_assert(offsetof(OrvanePanicMessage, reserved) == offsetof(packet::PanicMessage, reserved_20));
static_assert(offsetof(OrvanePanicMessage, body_word) == offsetof(packet::PanicMessage, header_u64_20));

/// The arguments of a points callback for one batch (or frame).
struct PointsView {
  std::uint64_t handle;
  std::int64_t timestamp;
  std::size_t n_points;
  // Borrowed from the batch, and valid only while its points are alive and not reallocated. With
  // n_points 0 it may be null.
  const OrvanePointEx* points;
};

inline PointsView points_view(const packet::Points& batch) noexcept {
  return {batch.handle, batch.timestamp, batch.points.size(),
          reinterpret_cast<const OrvanePointEx*>(batch.points.data())};
}

/// The arguments of a raw-packet callback.
struct PacketView {
  std::uint64_t handle;
  std::int64_t timestamp;
  const std::uint8_t* data;
  // In bytes, whereas n_points above counts whole points.
  std::size_t size;
};

inline PacketView packet_view(const Packet& p) noexcept {
  const auto payload = p.payload();
  return {p.source_id(), p.timestamp(), payload.data(), payload.size()};
}

// Points at the record inside `info`, not at `info` itself, so the result must not outlive it.
inline const OrvaneSensorInformation* sensor_information_view(const packet::SensorInfo& info) noexcept {
  return reinterpret_cast<const OrvaneSensorInformation*>(&info.info);
}

/// Copies the record's C bytes into the host's record.
inline void copy_sensor_information(const packet::SensorInfo& info, OrvaneSensorInformation& out) noexcept {
  // The length is that of the C record, the size of `out`; using the core record's size could
  // write past its end.
  std::memcpy(&out, &info.info, sizeof(OrvaneSensorInformation));
}

// Here the message itself is the record, so the cast starts at its first byte and the result lives
// as long as `message`.
inline const OrvanePanicMessage* panic_view(const packet::PanicMessage& message) noexcept {
  return reinterpret_cast<const OrvanePanicMessage*>(&message);
}

}  // namespace orvane::cffi
