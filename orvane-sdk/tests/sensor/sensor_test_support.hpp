// Shared pieces of the sensor pipeline tests: batches from a few numbers, and
// a runtime with a way to post and to wait for an actor to have handled
// everything posted before.
#pragma once

#include <memory>
#include <vector>

#include "../parser/parser_test_support.hpp"
#include "orvane/packet/point.hpp"

namespace orvane::test {

/// A point batch of `count` points whose flags carry `parity` (0 or 4).
inline packet::SharedPoints points_batch(std::uint64_t handle, std::int64_t timestamp, std::size_t count,
                                         std::uint16_t parity = 0, std::uint32_t sequence_id = 0) {
  auto b = std::make_shared<packet::Points>();
  b->handle = handle;
  b->timestamp = timestamp;
  b->receive_time = timestamp + 1000;
  b->sequence_id = sequence_id;
  b->points.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    b->points[i].flags = parity;
    b->points[i].x = static_cast<std::int32_t>(sequence_id * 1000 + i);
  }
  return b;
}

inline packet::SharedRawPoints raw_batch(std::uint64_t handle, std::int64_t timestamp, std::size_t count,
                                         std::uint16_t parity = 0, std::uint32_t sequence_id = 0) {
  auto b = std::make_shared<packet::RawPoints>();
  b->handle = handle;
  b->timestamp = timestamp;
  b->sequence_id = sequence_id;
  b->points.resize(count);
  for (auto& p : b->points) p.flags = parity;
  return b;
}

}  // namespace orvane::test
