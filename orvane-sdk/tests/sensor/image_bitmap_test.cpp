// The bitmap of a range image: header bytes, pixel words, pixels per metre and
// the bounds of pixel placement.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "orvane/sensor/image.hpp"

namespace orvane::sensor {
namespace {

using namespace bitmap;

TEST(ImageBitmap, HeaderOf41By520ImageIsByteExact) {
  const Geometry g{41, 520, pixels_per_metre(41, -50.0F, 50.0F), pixels_per_metre(520, -12.5F, 12.5F)};
  const auto data = blank(g);
  ASSERT_TRUE(data.has_value());
  ASSERT_EQ(data->size(), 85'336u);
  const std::vector<std::uint8_t> golden = {
      0x38, 0x00, 0x00, 0x00,  // header size 56
      0x29, 0x00, 0x00, 0x00,  // width 41
      0x08, 0x02, 0x00, 0x00,  // height 520
      0x01, 0x00,              // planes
      0x20, 0x00,              // bits per pixel
      0x03, 0x00, 0x00, 0x00,  // bit fields
      0x20, 0x4D, 0x01, 0x00,  // pixel data 85,280 bytes
      0x4E, 0x00, 0x00, 0x00,  // 78 pixels per metre across
      0x84, 0x0F, 0x00, 0x00,  // 3972 pixels per metre up
      0x00, 0x00, 0x00, 0x00,  // colours used
      0x00, 0x00, 0x00, 0x00,  // important colours
      0xFF, 0x03, 0x00, 0x00,  // reflectivity mask
      0x00, 0xFC, 0x0F, 0x00,  // distance, low part
      0x00, 0x00, 0xF0, 0x3F,  // distance, high part
      0x00, 0x00, 0x00, 0xC0,  // alpha
  };
  EXPECT_EQ(std::vector<std::uint8_t>(data->begin(), data->begin() + kHeaderSize), golden);
  for (std::size_t i = kHeaderSize; i < data->size(); ++i) ASSERT_EQ((*data)[i], 0) << "byte " << i;
}

TEST(ImageBitmap, PixelsPerMetre) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::int32_t count;
    float low, high;
    std::int32_t expected;
  };
  const Case cases[] = {
      {41, -50.0F, 50.0F, 78},
      {520, -12.5F, 12.5F, 3972},
      {-41, -50.0F, 50.0F, 78},       // the magnitude of the count
      {41, 10.0F, 10.0F, kMax},       // zero-width view: infinite
      {41, 50.0F, -50.0F, 0},         // reversed view: negative
      {41, nan, 50.0F, 0},            // not a number
      {0, 0.0F, 0.0F, 0},             // 0 / 0
      {2501, 0.0F, 1e-30F, kMax},     // beyond the 32-bit range
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pixels_per_metre(c.count, c.low, c.high), c.expected) << c.count << " over " << c.low << ".." << c.high;
  }
}

TEST(ImageBitmap, PixelWordFields) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double metres, reflectivity;
    bool valid;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"worked value", 12.3456, 0.5, true, 0xC0C0E432},
      {"invalid keeps its fields", 12.3456, 0.5, false, 0x00C0E432},
      {"reflectivity saturates", 0.0, 11.0, true, 0xC0000000 | 1023},
      {"distance saturates", 2000.0, 0.0, true, 0xC0000000 | (0xFFFFFu << 10)},
      {"negative values give 0", -1.0, -0.5, true, 0xC0000000},
      {"not a number gives 0", nan, nan, true, 0xC0000000},
      {"rounded down", 0.0019999, 0.0199, true, 0xC0000000 | (1u << 10) | 1u},
      // Halves round down too: 187.5 mm and 12.5 hundredths.
      {"halves rounded down", 0.1875, 0.125, true, 0xC0000000 | (187u << 10) | 12u},
      {"half a unit below zero gives 0", -0.0005, -0.005, true, 0xC0000000},
      {"infinite distance saturates", std::numeric_limits<double>::infinity(), 0.0, false, 0xFFFFFu << 10},
      {"beyond the float range", 1e300, -1e300, true, 0xC0000000 | (0xFFFFFu << 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(pixel_word(c.metres, c.reflectivity, c.valid), c.expected) << c.name;
}

TEST(ImageBitmap, PixelsLandInTheirRowAndColumnAndNeverOutside) {
  const Geometry g{3, 2, 1, 1};
  auto data = blank(g).value();
  ASSERT_EQ(data.size(), kHeaderSize + 2 * 12);
  ASSERT_TRUE(put_pixel(data, 3, 2, 1, 2, 0x11223344));
  // Row 1 starts at 56 + 12; column 2 is its third word, little-endian.
  EXPECT_EQ(data[kHeaderSize + 12 + 8], 0x44);
  EXPECT_EQ(data[kHeaderSize + 12 + 11], 0x11);
  EXPECT_EQ(pixel_at(data, 3, 2, 1, 2), 0x11223344u);

  const auto before = data;
  struct Place {
    std::int64_t row, column;
  };
  for (const Place p : {Place{-1, 0}, Place{0, -1}, Place{2, 0}, Place{0, 3},
                        Place{std::numeric_limits<std::int64_t>::max(), 0},
                        Place{0, std::numeric_limits<std::int64_t>::min()}}) {
    EXPECT_FALSE(put_pixel(data, 3, 2, p.row, p.column, 0xFFFFFFFF)) << p.row << "," << p.column;
    EXPECT_FALSE(pixel_at(data, 3, 2, p.row, p.column).has_value());
  }
  // A geometry larger than the buffer is refused as well.
  EXPECT_FALSE(put_pixel(data, 3, 5, 4, 0, 0xFFFFFFFF));
  EXPECT_EQ(data, before);
}

TEST(ImageBitmap, SizesThatDoNotFitAreRefused) {
  EXPECT_EQ(pixel_data_size(41, 520), 85'280u);
  EXPECT_EQ(row_stride(41), 164u);
  EXPECT_FALSE(pixel_data_size(0, 520).has_value());
  EXPECT_FALSE(pixel_data_size(41, 0).has_value());
  EXPECT_FALSE(pixel_data_size(-41, 520).has_value());
  EXPECT_FALSE(pixel_data_size(2501, 500'000).has_value());  // 5 GB
  EXPECT_FALSE(blank(Geometry{2501, 500'000, 0, 0}).has_value());
}

}  // namespace
}  // namespace orvane::sensor
