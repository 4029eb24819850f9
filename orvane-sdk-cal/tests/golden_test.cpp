// Golden values from the independent reference golden_reference.py: every
// output bit of calibrate and raw_to_image_angle for the fixtures and a few
// edited variants of them.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "fixtures.hpp"
#include "orvane/calibration/qfx/calculation.hpp"
#include "orvane/calibration/zenth/calculation.hpp"
#include "orvane/calibration/zenth/image_angle.hpp"

namespace orvane::calibration {
namespace {

struct Golden {
  char family;      // 'q' qfx, 'z' Zenth
  char operation;   // 'c' calibrate, 'i' image angle
  const char* edits;
  std::uint32_t input[5];  // a, b, range, intensity, temperature
  std::uint16_t flags;
  std::uint16_t channel;
  std::uint16_t tx;
  std::uint32_t output[7];  // x, y, z, reflectivity, origin x, y, z
  std::uint16_t out_flags;
};

const Golden GOLDEN[] = {
#include "golden_points.inc"
};

TEST(Golden, EveryOutputBitMatchesTheReference) {
  std::map<std::string, std::unique_ptr<qfx::Calibration>> qfx_records;
  std::map<std::string, std::unique_ptr<zenth::ZenthCalibration>> zenth_records;
  for (const Golden& g : GOLDEN) {
    SCOPED_TRACE(std::string(1, g.family) + g.operation + " " + g.edits + " channel " + std::to_string(g.channel) +
                 " flags " + std::to_string(g.flags));
    CalRawPoint raw;
    raw.encoder_a = std::bit_cast<float>(g.input[0]);
    raw.encoder_b = std::bit_cast<float>(g.input[1]);
    raw.range = std::bit_cast<float>(g.input[2]);
    raw.intensity = std::bit_cast<float>(g.input[3]);
    raw.temperature = std::bit_cast<float>(g.input[4]);
    raw.flags = g.flags;
    raw.channel = g.channel;
    raw.tx_index = g.tx;
    CalPoint out;
    if (g.family == 'q') {
      auto& record = qfx_records[g.edits];
      if (!record) record = testing::qfx_from_text(testing::edited(testing::qfx_fixture(), g.edits));
      qfx::calibrate(*record, raw, out);
    } else {
      auto& record = zenth_records[g.edits];
      if (!record) record = testing::zenth_from_text(testing::edited(testing::zenth_fixture(), g.edits));
      if (g.operation == 'c') {
        zenth::calibrate(*record, raw, out);
      } else {
        zenth::raw_to_image_angle(*record, raw, out);
      }
    }
    const float got[7] = {out.x, out.y, out.z, out.reflectivity, out.origin_x, out.origin_y, out.origin_z};
    const char* names[7] = {"x", "y", "z", "reflectivity", "origin_x", "origin_y", "origin_z"};
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), g.output[i])
          << names[i] << ": " << got[i] << " expected " << std::bit_cast<float>(g.output[i]);
    }
    EXPECT_EQ(out.flags, g.out_flags);
  }
}

}  // namespace
}  // namespace orvane::calibration
