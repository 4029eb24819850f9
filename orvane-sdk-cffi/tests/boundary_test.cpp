// The C records as views of the core's records: every field the host reads
// comes out of the core's bytes unchanged.
#include "io/boundary.hpp"

#include <gtest/gtest.h>

#include <array>

namespace orvane::cffi {
namespace {

TEST(Boundary, PointsReachTheHostFieldByField) {
  packet::Points batch;
  batch.handle = 0x7F0000017F000001ull;
  batch.timestamp = -42;
  // Within each point no value repeats, so two swapped fields cannot pass; the second point also
  // shows a wrong stride between elements.
  batch.points = {{-65536, 2, 3, 4, 5, 6, 7}, {8, -9, 10, 11, 12, 0x4, 13}};
  const auto v = points_view(batch);
  EXPECT_EQ(v.handle, batch.handle);
  EXPECT_EQ(v.timestamp, -42);
  // Fatal on a mismatch, because the loop below indexes two points of the view.
  ASSERT_EQ(v.n_points, 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& p = batch.points[i];
    const auto& c = v.points[i];
    EXPECT_EQ(c.x, p.x);
    EXPECT_EQ(c.y, p.y);
    EXPECT_EQ(c.z, p.z);
    EXPECT_EQ(c.reflectivity, p.reflectivity);
    EXPECT_EQ(c.time_delta, p.relative_timestamp);
    EXPECT_EQ(c.flags, p.flags);
    EXPECT_EQ(c.channel_id, p.channel_id);
  }
}

TEST(Boundary, APacketGivesItsPayloadHandleAndTime) {
  const std::array<std::uint8_t, 3> payload{1, 2, 3};
  // Bytes that differ from the payload's: a view that took in the header would give size 5 or a 9
  // among the data.
  const std::array<std::uint8_t, 2> header{9, 9};
  const auto p = Packet::make(payload, header, 0xABCDull, 1'700'000'000'000'000);
  const auto v = packet_view(p);
  EXPECT_EQ(v.handle, 0xABCDull);
  EXPECT_EQ(v.timestamp, 1'700'000'000'000'000);
  ASSERT_EQ(v.size, 3u);
  EXPECT_EQ(v.data[0], 1);
  EXPECT_EQ(v.data[2], 3);
}

TEST(Boundary, SensorInformationIsTheRecordsFirst1664Bytes) {
  packet::SensorInfo info;
  info.handle = 99;  // the wrapper's own fields stay behind
  info.info.serial_number = 123456;
  // Differs from the wrapper's 99, so the 77 expected below shows which handle the host gets.
  info.info.handle = 77;
  info.info.model = 34;
  info.info.channel_count = 40;
  info.info.temperature = 30000;
  info.info.body_float = 1.5f;
  info.info.payload[0] = 0xAA;
  info.info.body[63] = 0xBB;
  info.info.body_length = 0xFFFF;  // not part of the C record

  const OrvaneSensorInformation* view = sensor_information_view(info);
  OrvaneSensorInformation copy;
  // A non-zero fill, so that bytes the copy leaves unwritten do not pass for zeros in the final
  // memcmp.
  std::memset(&copy, 0x5A, sizeof copy);
  copy_sensor_information(info, copy);
  // Both routes to the host, the view in place and the copy, must read alike; the cast gives the
  // list a single pointer type.
  for (const OrvaneSensorInformation* c : {view, static_cast<const OrvaneSensorInformation*>(&copy)}) {
    EXPECT_EQ(c->serial_number, 123456u);
    EXPECT_EQ(c->handle, 77u);
    EXPECT_EQ(c->model, 34);
    EXPECT_EQ(c->channel_count, 40);
    EXPECT_EQ(c->temperature, 30000);
    EXPECT_EQ(c->body_float, 1.5f);
    EXPECT_EQ(c->payload[0], 0xAA);
    EXPECT_EQ(c->body[63], 0xBB);
  }
  // Covers the bytes that no field check above names, padding included.
  EXPECT_EQ(std::memcmp(&copy, &info.info, sizeof copy), 0);
}

TEST(Boundary, APanicMessageKeepsItsHead) {
  packet::PanicMessage m;
  m.sensor_handle = 5;
  m.header_u32_4 = 0x01020304;
  m.header_bytes_12 = {1, 2, 3, 4, 5, 6, 7, 8};
  m.header_u64_20 = 0x1122334455667788ull;
  // A second handle that must not surface: the host's handle is sensor_handle, 5.
  m.handle = 6;
  const OrvanePanicMessage* c = panic_view(m);
  EXPECT_EQ(c->handle, 5u);
  EXPECT_EQ(c->header_word, 0x01020304u);
  EXPECT_EQ(c->body_bytes[7], 8);
  // Nothing above sets this field, yet the host has to read zero there.
  EXPECT_EQ(c->reserved, 0u);
  EXPECT_EQ(c->body_word, 0x1122334455667788ull);
}

}  // namespace
}  // namespace orvane::cffi
