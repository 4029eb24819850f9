// Shared pieces of the calibration-stage tests: the roomy channel standing in
// for the processor (shared with the parser tests), raw batches and frames made to order, sensor
// information records, and gates for the jobs' test seam.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "../parser/parser_test_support.hpp"
#include "orvane/packet/point.hpp"
#include "orvane/packet/sensor_info.hpp"
#include "orvane/sensor/frame.hpp"
#include "utils/notify.hpp"

namespace orvane::sensor::test {

inline constexpr std::uint64_t kHandle = 0xC0A80001C0A8000Aull;
inline constexpr std::uint64_t kOtherHandle = 0xC0A80001C0A8000Bull;

using orvane::test::Channel;

/// A raw batch of `count` points, identified by its sequence id.
inline packet::SharedRawPoints raw_part(std::uint32_t sequence_id, std::size_t count, std::uint64_t handle = kHandle,
                                        packet::RawPoint point = {}) {
  auto part = std::make_shared<packet::RawPoints>();
  part->points.assign(count, point);
  part->handle = handle;
  part->timestamp = 1000 + sequence_id;
  part->receive_time = 2000 + sequence_id;
  part->sequence_id = sequence_id;
  return part;
}

inline RawFrame raw_frame(std::vector<packet::SharedRawPoints> parts) {
  auto frame = std::make_shared<RawFrameInner>();
  frame->parts = std::move(parts);
  return frame;
}

/// A sensor information record of `model` with `channels` channels that all
/// report the temperature word `word` (hundredths of a kelvin; 0 means none).
inline packet::SharedSensorInfo sensor_info(std::uint64_t handle, std::uint16_t model, std::uint16_t channels,
                                            std::uint16_t word) {
  auto info = std::make_shared<packet::SensorInfo>();
  info->handle = handle;
  info->info.handle = handle;
  info->info.model = model;
  info->info.channel_count = channels;
  info->info.temperature = word;
  return info;
}

/// The order in which the jobs' probes ran to their end.
class Finished {
 public:
  void add(std::uint32_t id) {
    std::lock_guard lock(mu_);
    ids_.push_back(id);
  }
  std::vector<std::uint32_t> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::uint32_t> ids_;
};

}  // namespace orvane::sensor::test
