// A generated capture of one sensor's traffic: its information packet (INFZ)
// ten times a second and STDV point packets between them, whose frame-parity
// bit flips every 100 ms, so that replaying it gives sensor information, point
// batches and frames of 10 Hz. The point packets are standard ones, or those of
// a Zenth sensor (point version 7), whose points need its calibration.
#pragma once

#include <packet_builders.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include <orvane/packet/zenth.hpp>

#include "../../orvane-sdk/tests/source/capture_writer.hpp"

namespace orvane::tools {

enum class PointLayout { Standard, ZenthV7 };

struct SensorCapture {
  double seconds = 3.0;
  std::uint32_t packets_per_second = 1000;
  std::uint16_t points_per_packet = 100;
  std::uint32_t serial_number = 40123;
  std::uint16_t model = 25;               ///< Quon-B1: points need no calibration
  std::uint32_t sender = 0x0A000011;      ///< 10.0.0.17
  std::int64_t start_us = 1'700'000'000'000'000;
  PointLayout layout = PointLayout::Standard;

  std::size_t packet_count() const { return static_cast<std::size_t>(seconds * packets_per_second); }
  std::size_t info_interval() const { return packets_per_second / 10 == 0 ? 1 : packets_per_second / 10; }
  std::size_t points_in_packet() const {
    return layout == PointLayout::ZenthV7 ? packet::ZENTH_CHANNELS : points_per_packet;
  }
  /// Points the capture carries in its STDV packets.
  std::size_t point_count() const {
    const std::size_t n = packet_count();
    return (n - (n + info_interval() - 1) / info_interval()) * points_in_packet();
  }
};

/// A Zenth sensor (model 33) at 100 point packets a second.
inline SensorCapture zenth_capture() {
  SensorCapture c;
  c.layout = PointLayout::ZenthV7;
  c.model = 33;
  c.serial_number = 33017;
  c.packets_per_second = 100;
  return c;
}

/// Point packet `k` (from 0) of a Zenth capture at sensor time `t`. Every
/// channel carries both intensities, a time-of-flight one in the return word
/// and ambient values, so that the sensor's intensity setting shows in its points.
inline packet::testing::ZenthV7Packet zenth_v7_packet(std::size_t k, std::int64_t t) {
  packet::testing::ZenthV7Packet p;
  p.timestamp = static_cast<std::uint64_t>(t);
  p.sequence_id = static_cast<std::uint32_t>(k);
  // Columns 100 encoder steps apart, about the middle of the encoder's range.
  p.encoder_word = static_cast<std::uint32_t>(130072 + 100 * (k % 20));
  p.parity_word = (t / 100'000) % 2 == 0 ? 0u : 0xC0000000u;  // bit 31: frame parity
  for (auto& r : p.records) {
    r.range = 10000;
    r.return_word = 0x2A5;
    r.a0 = r.a1 = r.a2 = 0x5A;
  }
  return p;
}

/// Record i of the capture: an INFZ packet every `info_interval` records,
/// else a point packet.
inline test::CaptureRecord sensor_capture_record(const SensorCapture& c, std::size_t i) {
  const std::int64_t step_us = 1'000'000 / static_cast<std::int64_t>(c.packets_per_second);
  const std::int64_t t = static_cast<std::int64_t>(i) * step_us;
  if (i % c.info_interval() == 0) {
    packet::testing::InfzPacket info;
    info.model = c.model;
    info.serial_number = c.serial_number;
    return test::CaptureRecord{c.start_us + t, info.build(), c.sender};
  }
  const std::size_t point_packet = i - i / c.info_interval() - 1;  // point packets before this one
  if (c.layout == PointLayout::ZenthV7) {
    return test::CaptureRecord{c.start_us + t, zenth_v7_packet(point_packet, t).build(), c.sender};
  }
  packet::testing::StdvPacket p;
  p.timestamp = static_cast<std::uint64_t>(t);
  p.sequence_id = static_cast<std::uint32_t>(point_packet);
  const auto parity = static_cast<std::uint8_t>((t / 100'000) % 2 == 0 ? 0 : 4);
  p.points.resize(c.points_per_packet);
  for (std::uint16_t k = 0; k < c.points_per_packet; ++k) {
    auto& q = p.points[k];
    q.x = static_cast<std::int16_t>(k * 3 - 150);
    q.y = static_cast<std::uint16_t>(2000 + k);
    q.z = static_cast<std::int16_t>((i % 64) - 32);
    q.reflectivity = static_cast<std::uint8_t>(k);
    q.time = 1;
    q.channel = static_cast<std::uint8_t>(k % 40);
    q.flags = parity;
  }
  return test::CaptureRecord{c.start_us + t, p.build(), c.sender};
}

inline void write_sensor_capture(const std::string& path, const SensorCapture& c) {
  test::write_capture(path, c.packet_count(), [&](std::size_t i) { return sensor_capture_record(c, i); });
}

}  // namespace orvane::tools
