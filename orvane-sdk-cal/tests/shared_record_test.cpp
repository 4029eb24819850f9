// One record of each family calibrated by several threads at once: the
// calculations only read the record, so every thread gets the single-thread
// result (and ThreadSanitizer sees no write to shared state).
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "orvane/calibration/box_calibration.hpp"
#include "orvane/calibration/zenth/image_angle.hpp"

namespace orvane::calibration {
namespace {

// Builds a fixed input of 2000 points, the same on each call. The fields cycle with different
// periods, so channels, flags and distances meet in many combinations.
std::vector<CalRawPoint> points() {
  std::vector<CalRawPoint> out;
  for (int i = 0; i < 2000; ++i) {
    CalRawPoint p;
    // The first 1000 points share one encoder value. The others step by 97, from 157000 at i =
    // 1000 to 253903 at i = 1999.
    p.encoder_a = static_cast<float>(i < 1000 ? 131072 : 60000 + 97 * i);
    p.encoder_b = static_cast<float>(i % 101 * 60 - 3000);
    // The product is taken before the remainder, so ranges stay between 2000 and 31999.
    p.range = static_cast<float>(2000 + i * 37 % 30000);
    p.intensity = static_cast<float>(i % 700);
    p.flags = static_cast<std::uint16_t>(i % 3 == 0 ? 0x4 : 0);
    p.channel = static_cast<std::uint16_t>(i % 4);
    p.tx_index = static_cast<std::uint16_t>(i % 32);
    p.temperature = 25.0F;
    out.push_back(p);
  }
  return out;
}

TEST(SharedRecord, ThreadsCalibratingAtOnceGetTheSingleThreadResult) {
  const BoxCalibration qfx(testing::qfx_from_text(testing::qfx_fixture()));
  const BoxCalibration zenth(testing::zenth_from_text(testing::zenth_fixture()));
  const std::vector<CalRawPoint> input = points();
  for (const BoxCalibration* box : {&qfx, &zenth}) {
    const std::vector<CalPoint> expected = box->calibrate(input);
    // For the qfx record these angles and those of the threads keep their initial values, so the
    // comparison below still holds.
    std::vector<CalPoint> expected_angles(input.size());
    if (box->zenth() != nullptr) zenth::raw_to_image_angle(*box->zenth(), input, expected_angles);

    constexpr int THREADS = 4;
    // Each thread writes only to its own vectors, which leaves the record and the input as the
    // shared data.
    std::vector<std::vector<CalPoint>> got(THREADS, std::vector<CalPoint>(input.size()));
    std::vector<std::vector<CalPoint>> angles(THREADS, std::vector<CalPoint>(input.size()));
    {
      // The threads join when this vector is destroyed at the end of the block, before the results
      // are read.
      std::vector<std::jthread> threads;
      for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
          // Point by point and in batches, as the callers do.
          for (std::size_t i = 0; i < input.size(); i += 2) box->calibrate(input[i], got[t][i]);
          box->calibrate(input, got[t]);
          if (box->zenth() != nullptr) zenth::raw_to_image_angle(*box->zenth(), input, angles[t]);
        });
      }
    }
    for (int t = 0; t < THREADS; ++t) {
      // Comparing bytes also tells 0.0 from -0.0, which a comparison of floats would not.
      EXPECT_EQ(std::memcmp(got[t].data(), expected.data(), expected.size() * sizeof(CalPoint)), 0) << t;
      EXPECT_EQ(std::memcmp(angles[t].data(), expected_angles.data(), expected.size() * sizeof(CalPoint)), 0) << t;
    }
  }
}

}  // namespace
}  // namespace orvane::calibration
