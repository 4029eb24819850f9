// How a frame becomes an image: the encoder spacing histogram, the centre
// column, the encoder list by probes or from stored geometry, column
// placement, keeping geometry per parity, and whole frames organized with a
// real Zenth calibration (rows, columns, pixels and the two log events).
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "fixtures.hpp"
#include "orvane/calibration/raw_point.hpp"
#include "orvane/calibration/cal_point.hpp"
#include "orvane/calibration/zenth/calculation.hpp"
#include "orvane/calibration/zenth/image_angle.hpp"
#include "orvane/logging/capture.hpp"
#include "sensor/calibrator.hpp"
#include "sensor/image_organizer.hpp"
#include "stage_test_support.hpp"

namespace orvane::sensor {
namespace {

using calibration::zenth::ZenthCalibration;
using namespace test;
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

std::vector<FrameColumn> columns_with_differences(std::vector<std::pair<std::int32_t, int>> runs) {
  std::vector<FrameColumn> columns{FrameColumn{0, 0.0, 1000}};
  for (auto [difference, times] : runs) {
    for (int i = 0; i < times; ++i) columns.push_back(FrameColumn{0, 0.0, columns.back().encoder + difference});
  }
  return columns;
}

TEST(ImageLayout, EncoderSpacing) {
  struct Case {
    const char* name;
    std::vector<FrameColumn> columns;
    std::int32_t spacing;
  };
  std::vector<FrameColumn> one_encoder(16, FrameColumn{0, 0.0, 5000});
  std::vector<FrameColumn> extremes;
  for (int i = 0; i < 16; ++i) extremes.push_back(FrameColumn{0, 0.0, i % 2 == 0 ? kMin : kMax});
  std::vector<std::pair<std::int32_t, int>> singles{{30, 2}};
  for (std::int32_t d = 40; d < 57; ++d) singles.emplace_back(d, 1);
  const std::vector<FrameColumn> at_threshold = columns_with_differences(singles);
  const Case cases[] = {
      {"10 thirty times, 20 nine times", columns_with_differences({{10, 30}, {20, 9}}), 10},
      {"20 twenty times, 10 nineteen times: the smaller", columns_with_differences({{20, 20}, {10, 19}}), 10},
      {"10 thirty times, 12 nine times: too close", columns_with_differences({{10, 30}, {12, 9}}), 10},
      {"30 mostly, 10 below the threshold of 4", columns_with_differences({{30, 36}, {10, 3}}), 30},
      {"15 thirty times, 10 nine times: exactly 5 apart", columns_with_differences({{15, 30}, {10, 9}}), 10},
      // 20 columns: the threshold is 2, which the count of 30 reaches exactly.
      {"a count equal to the threshold", at_threshold, 30},
      // A later count equal to the second best does not replace it.
      {"ties for the second best keep the first", columns_with_differences({{10, 5}, {20, 7}, {30, 5}}), 10},
      {"one encoder", one_encoder, 0},
      {"differences beyond 32 bits count as 1023", extremes, 1023},
      {"no pairs", {FrameColumn{}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(measure_spacing(c.columns), c.spacing) << c.name;
}

TEST(ImageLayout, CentreIsTheFirstClosestUsableColumn) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<FrameColumn> columns{{0, 0.3, 1}, {0, -0.02, 2}, {0, nan, 3}, {0, 0.02, 4}, {0, 0.025, 5}};
  EXPECT_EQ(find_centre(columns, 0.0)->index, 1u);  // a tie goes to the lower index
  EXPECT_NEAR(find_centre(columns, 0.0)->distance, 0.02, 1e-12);
  EXPECT_EQ(find_centre(columns, 0.024)->index, 4u);
  EXPECT_FALSE(find_centre(std::vector<FrameColumn>{{0, nan, 1}}, 0.0).has_value());
  EXPECT_FALSE(find_centre({}, 0.0).has_value());
}

TEST(ImageLayout, ProbedEncodersGrowWhileBothEndsSucceedWithinTheView) {
  const auto linear = [](std::int32_t e) -> std::optional<float> { return static_cast<float>(e) * 0.01F; };
  // Both ends 2·d·0.01 degrees apart: d = 4000 spans 80, d = 5000 spans 100 (not below 100).
  const auto by_view = probe_encoders(0, 1000, 100.0F, linear);
  EXPECT_EQ(std::vector<std::int32_t>(by_view.begin(), by_view.end()),
            (std::vector<std::int32_t>{-4000, -3000, -2000, -1000, 0, 1000, 2000, 3000, 4000}));
  const auto failing = [](std::int32_t e) -> std::optional<float> {
    if (e <= -300) return std::nullopt;
    return 0.0F;
  };
  EXPECT_EQ(probe_encoders(0, 100, 100.0F, failing).size(), 5u);
  const auto nan = [](std::int32_t) -> std::optional<float> { return std::numeric_limits<float>::quiet_NaN(); };
  EXPECT_EQ(probe_encoders(7, 100, 100.0F, nan).size(), 1u);
  const auto flat = [](std::int32_t) -> std::optional<float> { return 0.0F; };
  const auto capped = probe_encoders(0, 1, 100.0F, flat);
  EXPECT_EQ(capped.size(), 2501u);
  EXPECT_EQ(capped.front(), -1250);
  EXPECT_EQ(capped.back(), 1250);
  // Encoders that would leave 32 bits end the list instead of wrapping.
  const auto edge = probe_encoders(kMax - 250, 100, 100.0F, flat);
  EXPECT_EQ(edge.size(), 5u);
  EXPECT_EQ(edge.back(), kMax - 50);
}

TEST(ImageLayout, StoredGeometryLaysOutColumnsWithoutProbes) {
  const auto list = stored_encoders(5000, 10, 41);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 41u);
  EXPECT_EQ(list->front(), 4800);
  EXPECT_EQ(list->back(), 5200);
  EXPECT_FALSE(stored_encoders(kMax - 100, 10, 41).has_value());
  EXPECT_FALSE(stored_encoders(5000, 0, 41).has_value());

  struct Case {
    std::int32_t encoder, front, spacing;
    std::optional<std::int64_t> column;
  };
  const Case cases[] = {
      {5004, 4800, 10, 20},
      {5195, 4800, 10, 40},
      {4800, 4800, 10, 0},
      {4794, 4800, 10, 0},     // truncated towards zero
      {4790, 4800, 10, 0},     // (-5) / 10
      {4780, 4800, 10, -1},
      {kMax, kMin, 1, std::int64_t{kMax} - kMin},  // beyond 32 bits, still exact
      {kMin, kMax, 2, (std::int64_t{kMin} + 1 - kMax) / 2},
      {5000, 4800, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_column(c.encoder, c.front, c.spacing), c.column) << c.encoder << " from " << c.front;
  }
}

TEST(ImageLayout, KeptGeometryAlignsTheSecondParityToTheFirst) {
  std::array<SharedFrameInfo, 2> infos;
  auto even = std::make_shared<FrameInfo>();
  even->encoders = {1, 2, 3};
  even->width = 41;
  even->spacing = 10;
  even->height = 520;
  even->parity = 0;
  auto odd = std::make_shared<FrameInfo>();
  odd->encoders = {7, 8};
  odd->reference_x = 0.02;
  odd->width = 43;
  odd->spacing = 12;
  odd->height = 510;
  odd->parity = 4;
  store_frame_info(infos, even);
  EXPECT_EQ(infos[0], even);
  EXPECT_EQ(infos[1], nullptr);
  store_frame_info(infos, odd);
  EXPECT_EQ(infos[0], even);
  ASSERT_NE(infos[1], nullptr);
  EXPECT_EQ(infos[1]->width, 41);
  EXPECT_EQ(infos[1]->spacing, 10);
  EXPECT_EQ(infos[1]->encoders, (std::deque<std::int32_t>{7, 8}));
  EXPECT_EQ(infos[1]->reference_x, 0.02);
  EXPECT_EQ(infos[1]->height, 510);
  EXPECT_EQ(infos[1]->parity, 4);
  EXPECT_EQ(odd->width, 43) << "the job's own record was changed";
}

// ---- Whole frames with the Zenth calibration of the calibration tests.

/// The encoder at which the fixture's channel 0 looks straight ahead; its
/// image x changes by about 4e-6 per encoder step.
constexpr std::int32_t kAhead = 131072;

class OrganizeFrame : public ::testing::Test {
 protected:
  void SetUp() override { log::set_filter("trace"); }
  void TearDown() override { log::set_filter("info"); }

  /// One column's batch: `height` points at `encoder`, point j with range 10000 + 1000·j.
  static std::shared_ptr<packet::RawPoints> column(std::uint32_t sequence_id, std::int32_t encoder, std::size_t height,
                                                   std::uint16_t flags = 0) {
    auto part = std::make_shared<packet::RawPoints>();
    part->handle = kHandle;
    part->timestamp = 1000 + sequence_id;
    part->receive_time = 2000 + sequence_id;
    part->sequence_id = sequence_id;
    for (std::size_t j = 0; j < height; ++j) {
      packet::RawPoint p;
      p.raw_x = encoder;
      p.range = static_cast<std::uint32_t>(10000 + 1000 * j);
      p.intensity = 500;
      p.flags = flags;
      p.channel_id = 0;
      part->points.push_back(p);
    }
    return part;
  }
  /// `count` columns `spacing` apart around `centre`, the first with `sequence_id`.
  static std::vector<packet::SharedRawPoints> frame(std::uint32_t sequence_id, std::int32_t centre,
                                                    std::int32_t spacing, int count, std::size_t height,
                                                    std::uint16_t flags = 0) {
    std::vector<packet::SharedRawPoints> parts;
    for (int k = 0; k < count; ++k) {
      parts.push_back(column(sequence_id + static_cast<std::uint32_t>(k), centre + spacing * (k - count / 2), height,
                             flags));
    }
    return parts;
  }
  static SharedFrameInfo geometry(std::int32_t width, std::int32_t spacing, std::int32_t height,
                                  double reference_x = 0.0, std::uint16_t parity = 0) {
    auto g = std::make_shared<FrameInfo>();
    g->width = width;
    g->spacing = spacing;
    g->height = height;
    g->reference_x = reference_x;
    g->parity = parity;
    return g;
  }
  /// The pixel a raw point must give.
  std::uint32_t expected_pixel(const packet::RawPoint& p) const {
    const auto in = calibration::to_cal_raw_point(std::bit_cast<calibration::RawPoint>(p), 0.0F);
    const auto d = calibration::zenth::raw_to_image_distance(*cal_, p.channel_id, p.tx_value, p.flags, in.range);
    return bitmap::pixel_word(d.ok() ? d.value() : 0.0, calibration::zenth::raw_to_image_reflectivity(*cal_, in),
                              (p.flags & 0x20) == 0);
  }
  std::optional<std::uint32_t> pixel(const Image& image, std::int64_t row, std::int64_t column) const {
    const auto w = static_cast<std::int32_t>(image->data[4] | (image->data[5] << 8));
    const auto h = static_cast<std::int32_t>(image->data[8] | (image->data[9] << 8));
    return bitmap::pixel_at(image->data, w, h, row, column);
  }
  /// The x of a four-point column at `encoder`, taken from its middle point.
  double column_x(std::int32_t encoder) const {
    const packet::RawPoint p = column(0, encoder, 4)->points[2];
    calibration::CalPoint out{};
    calibration::zenth::raw_to_image_angle(
        *cal_, calibration::to_cal_raw_point(std::bit_cast<calibration::RawPoint>(p), 0.0F), out);
    return -static_cast<double>(out.x);
  }
  std::size_t organizer_lines() const {
    std::size_t n = 0;
    for (const auto& r : capture_.records()) n += r.target == "sensor::image_organizer";
    return n;
  }

  std::shared_ptr<const ZenthCalibration> cal_{
      calibration::testing::zenth_from_text(calibration::testing::zenth_fixture())};
  log::CaptureSink capture_;
};

TEST_F(OrganizeFrame, PixelReflectivityIsThePointCalibrationsWithoutTheRay) {
  calibration::CalRawPoint in;
  in.encoder_a = static_cast<float>(kAhead);
  in.encoder_b = 1000.0F;
  in.range = 10000.0F;
  in.intensity = 500.0F;
  in.channel = 1;
  in.tx_index = 3;
  in.temperature = 20.0F;
  calibration::CalPoint point{};
  calibration::zenth::calibrate(*cal_, in, point);
  ASSERT_EQ(point.flags & 0x20, 0) << "the ray should be valid here";
  const double r = calibration::zenth::raw_to_image_reflectivity(*cal_, in);
  EXPECT_GT(r, 0.0);
  EXPECT_EQ(point.reflectivity, static_cast<float>(r));
  struct Case {
    const char* name;
    std::uint16_t channel, tx;
    float range;
  };
  for (const Case c : {Case{"tx 0", 1, 0, 10000.0F}, Case{"tx beyond the tables", 1, 32, 10000.0F},
                       Case{"channel beyond the tables", 4000, 3, 10000.0F}, Case{"failed distance", 1, 3, 0.0F}}) {
    auto bad = in;
    bad.channel = c.channel;
    bad.tx_index = c.tx;
    bad.range = c.range;
    EXPECT_EQ(calibration::zenth::raw_to_image_reflectivity(*cal_, bad), 0.0) << c.name;
  }
}

TEST_F(OrganizeFrame, FirstGeometryIsMeasuredWithProbesAndKeptForTheParity) {
  const auto parts = frame(100, kAhead, 100, 21, 4);
  const Organized out = organize_frame(*cal_, {}, 33, {}, parts);
  ASSERT_NE(out.measured, nullptr);
  ASSERT_NE(out.image, nullptr);
  const FrameInfo& g = *out.measured;
  // Probes 100 steps apart stay well inside the 100-degree view: all 1250 steps.
  EXPECT_EQ(g.width, 2501);
  EXPECT_EQ(g.encoders.size(), 2501u);
  EXPECT_EQ(g.encoders.front(), kAhead - 125000);
  EXPECT_EQ(g.encoders.back(), kAhead + 125000);
  EXPECT_EQ(g.spacing, 100);
  EXPECT_EQ(g.height, 4);
  EXPECT_EQ(g.parity, 0);
  EXPECT_LE(std::fabs(g.reference_x), kCentreTolerance);

  const Image& image = out.image;
  EXPECT_EQ(image->handle, kHandle);
  EXPECT_EQ(image->timestamp, 1100);
  EXPECT_EQ(image->receive_time, 2100);
  ASSERT_EQ(image->data.size(), bitmap::kHeaderSize + 4u * 2501u * 4u);
  const auto header = bitmap::header(
      {2501, 4, bitmap::pixels_per_metre(2501, -50.0F, 50.0F), bitmap::pixels_per_metre(4, -12.5F, 12.5F)},
      4u * 2501u * 4u);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), image->data.begin()));
  // Row r holds point 3 - r of every batch; batch k sits in column 1250 + k - 10.
  for (int k = 0; k < 21; ++k) {
    for (int r = 0; r < 4; ++r) {
      const auto want = expected_pixel(parts[k]->points[3 - static_cast<std::size_t>(r)]);
      EXPECT_EQ(pixel(image, r, 1240 + k), want) << "batch " << k << " row " << r;
    }
  }
  EXPECT_NE(*pixel(image, 0, 1250) >> 10 & 0xFFFFF, 0u) << "the distances should not be empty";
  EXPECT_NE(*pixel(image, 0, 1250), *pixel(image, 3, 1250)) << "rows should differ";
  EXPECT_EQ(pixel(image, 0, 1239), 0u);
  EXPECT_EQ(pixel(image, 0, 1261), 0u);
  EXPECT_EQ(organizer_lines(), 0u);
}

// Measured geometry is handed over once, at the measuring step (the job
// posts it to its organizer from there); stored geometry and dropped frames
// hand nothing over.
TEST_F(OrganizeFrame, MeasuredGeometryIsHandedOverAtOnce) {
  std::vector<SharedFrameInfo> handed;
  const auto keep = [&](const SharedFrameInfo& info) { handed.push_back(info); };
  const auto parts = frame(100, kAhead, 100, 21, 4);
  const Organized out = organize_frame(*cal_, {}, 33, {}, parts, keep);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], out.measured);
  ASSERT_NE(out.image, nullptr);

  handed.clear();
  EXPECT_NE(organize_frame(*cal_, {}, 33, {out.measured, nullptr}, parts, keep).image, nullptr);
  EXPECT_EQ(organize_frame(*cal_, {}, 33, {}, frame(1, kAhead, 0, 16, 4), keep).image, nullptr);
  EXPECT_TRUE(handed.empty());
}

// The height is the first batch's length, whatever the length of the others.
TEST_F(OrganizeFrame, HeightIsTheLengthOfTheFirstBatch) {
  for (const std::size_t last : {2u, 4u, 7u}) {
    auto parts = frame(100, kAhead, 100, 21, 4);
    parts.back() = column(200, kAhead + 100 * 10, last, 0);
    const Organized out = organize_frame(*cal_, {}, 33, {}, parts);
    ASSERT_NE(out.measured, nullptr) << last;
    ASSERT_NE(out.image, nullptr) << last;
    EXPECT_EQ(out.measured->height, 4) << last;
    EXPECT_EQ(out.image->data[8] | (out.image->data[9] << 8), 4) << last;
  }
}

TEST_F(OrganizeFrame, WithoutGeometryOffCentreOrUnspacedFramesAreDroppedSilently) {
  struct Case {
    const char* name;
    std::vector<packet::SharedRawPoints> parts;
  };
  const Case cases[] = {
      {"one encoder", frame(1, kAhead, 0, 16, 4)},
      {"nothing straight ahead", frame(1, kAhead + 50000, 100, 21, 4)},
      {"no points", {column(1, kAhead, 0), column(2, kAhead + 10, 0)}},
      {"no parts", {}},
  };
  for (const auto& c : cases) {
    const Organized out = organize_frame(*cal_, {}, 33, {}, c.parts);
    EXPECT_EQ(out.image, nullptr) << c.name;
    EXPECT_EQ(out.measured, nullptr) << c.name;
  }
  EXPECT_EQ(organizer_lines(), 0u);
}

TEST_F(OrganizeFrame, StoredGeometryOfTheFramesParityIsUsed) {
  // Measured 20 apart against 10 stored: warned, laid out 10 apart over 41 columns.
  const auto parts = frame(1, kAhead, 20, 21, 4);
  const Organized out = organize_frame(*cal_, {}, 33, {geometry(41, 10, 4), nullptr}, parts);
  EXPECT_EQ(out.measured, nullptr);
  ASSERT_NE(out.image, nullptr);
  EXPECT_EQ(capture_.with_text("Encoder spacing changed, expected 10, got 20").size(), 1u);
  ASSERT_EQ(out.image->data.size(), bitmap::kHeaderSize + 4u * 41u * 4u);
  // Centre kAhead, front kAhead - 200: batch k at encoder kAhead + 20(k - 10) lands in column 2k.
  for (int k = 0; k < 21; ++k) EXPECT_EQ(pixel(out.image, 0, 2 * k), expected_pixel(parts[k]->points[3])) << k;
  EXPECT_EQ(pixel(out.image, 0, 1), 0u);

  // A frame of parity 4 uses the second entry, and measures when it is absent.
  const auto odd = frame(1, kAhead, 10, 21, 4, 0x4);
  const Organized measured = organize_frame(*cal_, {}, 33, {geometry(41, 10, 4), nullptr}, odd);
  ASSERT_NE(measured.measured, nullptr);
  EXPECT_EQ(measured.measured->parity, 4);
  const Organized stored = organize_frame(*cal_, {}, 33, {geometry(41, 10, 4), geometry(43, 10, 2, 0.0, 4)}, odd);
  EXPECT_EQ(stored.measured, nullptr);
  ASSERT_NE(stored.image, nullptr);
  EXPECT_EQ(stored.image->data.size(), bitmap::kHeaderSize + 2u * 43u * 4u);
}

TEST_F(OrganizeFrame, FrameOffTheStoredCentreIsDroppedWithItsSequenceId) {
  const auto parts = frame(77, kAhead + 50000, 10, 21, 4);
  const Organized out = organize_frame(*cal_, {}, 33, {geometry(41, 10, 4, 0.01), nullptr}, parts);
  EXPECT_EQ(out.image, nullptr);
  const auto lines = capture_.with_text("Drop a potential incomplete frame with sequence id 77");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Debug);
}

// The centre column may lie up to 0.05 from its reference, inclusive.
TEST_F(OrganizeFrame, CentreToleranceIncludes0Point05) {
  // With stored geometry the reference is free: put it exactly 0.05 beyond
  // the largest column x (the sum is exact: x is a float near 0), or one step further.
  const auto parts = frame(5, kAhead, 10, 21, 4);
  double largest = -1.0;
  for (const auto& part : parts) largest = std::max(largest, column_x(part->points.front().raw_x));
  const double at = largest + kCentreTolerance;
  ASSERT_EQ(at - largest, kCentreTolerance);
  struct Stored {
    const char* name;
    double reference;
    bool kept;
  };
  for (const Stored c : {Stored{"exactly 0.05", at, true},
                         Stored{"just past 0.05", std::nextafter(at, 1.0), false}}) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    const Organized out = organize_frame(*cal_, {}, 33, {geometry(41, 10, 4, c.reference), nullptr}, parts);
    EXPECT_EQ(out.image != nullptr, c.kept);
    EXPECT_EQ(capture_.with_text("Drop a potential incomplete frame with sequence id 5").size(), c.kept ? 0u : 1u);
  }

  // Without geometry the reference is straight ahead; a float x never equals
  // 0.05, so take the last encoder step within it and the first beyond.
  capture_.clear();
  std::int32_t inside = kAhead;
  while (std::fabs(column_x(inside + 1)) <= kCentreTolerance) {
    ++inside;
    ASSERT_LT(inside, kAhead + 100000) << "x never leaves the tolerance";
  }
  ASSERT_GT(inside, kAhead + 1000);
  struct Measured {
    const char* name;
    std::int32_t nearest;
    bool kept;
  };
  for (const Measured c : {Measured{"last encoder within 0.05", inside, true},
                           Measured{"first encoder past 0.05", inside + 1, false}}) {
    SCOPED_TRACE(c.name);
    // Every other column lies further out, so the first is the centre.
    std::vector<packet::SharedRawPoints> outward;
    for (int k = 0; k < 21; ++k) outward.push_back(column(static_cast<std::uint32_t>(k), c.nearest + 10 * k, 4));
    const Organized out = organize_frame(*cal_, {}, 33, {}, outward);
    EXPECT_EQ(out.image != nullptr, c.kept);
    EXPECT_EQ(out.measured != nullptr, c.kept);
    if (out.measured) {
      EXPECT_EQ(out.measured->reference_x, column_x(c.nearest));
    }
  }
  EXPECT_EQ(capture_.with_text("Drop a potential incomplete frame").size(), 0u);
}

TEST_F(OrganizeFrame, PixelsOfInvalidShortAndStrayPoints) {
  auto parts = frame(1, kAhead, 10, 21, 4);
  // Batch 12: its last point is invalid. Batch 13: only two points. Batch 14:
  // its second point's own encoder lies beyond the layout. Batch 15: no points.
  auto invalid = column(13, kAhead + 20, 4);
  invalid->points[3].flags = 0x20;
  parts[12] = invalid;
  parts[13] = column(14, kAhead + 30, 2);
  auto stray = column(15, kAhead + 40, 4);
  stray->points[1].raw_x = kAhead + 204;
  parts[14] = stray;
  parts[15] = column(16, kAhead + 50, 0);
  const Organized out = organize_frame(*cal_, {}, 33, {geometry(41, 10, 4), nullptr}, parts);
  ASSERT_NE(out.image, nullptr);
  // Centre column 20 is kAhead; batch k sits in column 10 + k.
  const auto invalid_word = *pixel(out.image, 0, 22);
  EXPECT_EQ(invalid_word >> 30, 0u);
  EXPECT_EQ(invalid_word, expected_pixel(invalid->points[3]));
  EXPECT_NE(invalid_word & 0x3FFFFFFF, 0u) << "an invalid point keeps its distance";
  EXPECT_EQ(*pixel(out.image, 1, 22) >> 30, 3u);
  EXPECT_EQ(pixel(out.image, 0, 23), 0u);
  EXPECT_EQ(pixel(out.image, 1, 23), 0u);
  EXPECT_EQ(pixel(out.image, 2, 23), expected_pixel(parts[13]->points[1]));
  EXPECT_EQ(pixel(out.image, 3, 23), expected_pixel(parts[13]->points[0]));
  EXPECT_EQ(pixel(out.image, 2, 24), 0u);
  EXPECT_EQ(pixel(out.image, 3, 24), expected_pixel(stray->points[0]));
  EXPECT_EQ(pixel(out.image, 0, 25), 0u);
}

}  // namespace
}  // namespace orvane::sensor
