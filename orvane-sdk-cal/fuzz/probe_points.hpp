// Raw points that reach every guarded index and odd value of the
// calculations; the fuzz targets calibrate them with whatever record they built.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "orvane/calibration/cal_point.hpp"

namespace orvane::calibration::fuzzing {

inline std::vector<CalRawPoint> probe_points() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float values[] = {0.0F, 1.0F, -1.0F, 1000.0F, 131072.0F, 3e9F, -3e9F, nan, inf};
  const std::uint16_t channels[] = {0, 1, 63, 64, 95, 96, 2047, 2048, 65535};
  const std::uint16_t txs[] = {0, 1, 19, 23, 24, 31, 32, 63, 64, 65535};
  const std::uint16_t flags[] = {0, 0x4, 0x8, 0x8000, 0xffff};
  std::vector<CalRawPoint> points;
  std::size_t i = 0;
  for (std::uint16_t c : channels) {
    for (std::uint16_t k : txs) {
      CalRawPoint p;
      p.encoder_a = values[i % 9];
      p.encoder_b = values[(i / 3) % 9];
      p.range = values[(i + 4) % 9];
      p.intensity = values[(i + 3) % 9];
      p.flags = flags[i % 5];
      p.channel = c;
      p.tx_index = k;
      p.temperature = values[(i + 1) % 9];
      points.push_back(p);
      ++i;
    }
  }
  return points;
}

}  // namespace orvane::calibration::fuzzing
