/*
 * Tests the qfx and Zenth point calculations, and the conversion from RawPoint, on records built
 * from JSON fixtures. A case edits the fixture text or changes the loaded record, sends raw points
 * through the calculation and compares position, reflectivity and flags with hand-worked numbers,
 * with a run that has one correction switched off, or with the related angle and distance
 * functions. Loops that edit records load a fresh one for each run, so an edit cannot reach the
 * next case. Correction factors are mostly measured as ratios of two reflectivities, which cancels
 * everything the two runs have in common.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <tuple>
#include <vector>

#include "fixtures.hpp"
#include "orvane/calibration/box_calibration.hpp"
#include "orvane/calibration/qfx/calculation.hpp"
#include "orvane/calibration/raw_point.hpp"
#include "orvane/calibration/zenth/calculation.hpp"
#include "orvane/calibration/zenth/image_angle.hpp"

namespace orvane::calibration {
namespace {

using nlohmann::json;

// Tests that spell flags in hex count on this bit being 0x20: an input of 0x4 comes back as 0x24.
constexpr std::uint16_t INVALID = point_flag::INVALID;

// The calls pass these values by position: both encoders, range, intensity, flags, channel, tx
// index, temperature. Neighbours of the same type can be swapped without a compiler error, so
// check the order when adding a case.
CalRawPoint raw(float a, float b, float range, float intensity, std::uint16_t flags, std::uint16_t channel,
                std::uint16_t tx, float temperature) {
  CalRawPoint p;
  p.encoder_a = a;
  p.encoder_b = b;
  p.range = range;
  p.intensity = intensity;
  p.flags = flags;
  p.channel = channel;
  p.tx_index = tx;
  p.temperature = temperature;
  return p;
}

// Measures from the point's own origin, where its beam starts, and not from the coordinate zero.
// The fields are widened to double before subtracting, so the result carries no further float
// rounding.
double distance_between(const CalPoint& p) {
  const double dx = double{p.x} - p.origin_x;
  const double dy = double{p.y} - p.origin_y;
  const double dz = double{p.z} - p.origin_z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Every field bit for bit (NaN included); the struct's padding holds no value.
bool same_bits(const CalPoint& a, const CalPoint& b) {
  // Comparing the bits as integers also tells 0.0 from -0.0, which a float comparison would call
  // equal.
  const auto bits = [](const CalPoint& p) {
    return std::tuple{p.passthrough, std::bit_cast<std::uint32_t>(p.x), std::bit_cast<std::uint32_t>(p.y),
                      std::bit_cast<std::uint32_t>(p.z), std::bit_cast<std::uint32_t>(p.reflectivity),
                      std::bit_cast<std::uint32_t>(p.origin_x), std::bit_cast<std::uint32_t>(p.origin_y),
                      std::bit_cast<std::uint32_t>(p.origin_z), p.flags, p.channel,
                      std::bit_cast<std::uint32_t>(p.temperature)};
  };
  return bits(a) == bits(b);
}

// Wants the INVALID bit set but allows other flag bits beside it. The origin is not looked at,
// since its value depends on how far the calculation got; the callers check it.
bool is_zeroed(const CalPoint& p) {
  return p.x == 0 && p.y == 0 && p.z == 0 && p.reflectivity == 0 && (p.flags & INVALID) != 0;
}

// Raw points spread over the fixtures' channels, mirrors, columns and ranges.
std::vector<CalRawPoint> zenth_sweep() {
  // Gives 9 values of a, 5 of b, 4 channels and 3 flag values, 540 points in all. The flags matter
  // because 4 can select the other primary mirror and 8 can select other distance columns.
  std::vector<CalRawPoint> points;
  for (float a = 60000; a < 262000; a += 23000) {
    for (float b = -4000; b <= 6000; b += 2500) {
      for (std::uint16_t c = 0; c < 4; ++c) {
        for (const std::uint16_t flags : {0, 4, 8}) {
          // The tx index is 1, 8, 15 and 22 for channels 0 to 3. The raw range grows with both
          // channel and encoder, from 6000 at the first point.
          points.push_back(raw(a, b, 3000 + 900 * c + a / 20, 250, flags, c, static_cast<std::uint16_t>(1 + (c * 7) % 31), 25));
        }
      }
    }
  }
  return points;
}

// Ties three functions together: calibrate has to put the point at the distance from
// raw_to_image_distance, along the direction from raw_to_image_angle, starting at the same origin.
TEST(ZenthCalculation, CalibratedPointLiesAtTheDistanceAlongTheImageAngle) {
  const auto record = testing::zenth_from_text(testing::zenth_fixture());
  std::size_t checked = 0;
  for (const CalRawPoint& p : zenth_sweep()) {
    CalPoint point;
    zenth::calibrate(*record, p, point);
    CalPoint angle;
    zenth::raw_to_image_angle(*record, p, angle);
    const auto distance = zenth::raw_to_image_distance(*record, p.channel, p.tx_index, p.flags, p.range);
    // Points that are flagged or have no distance cannot be compared and are skipped. The count
    // below keeps the test from passing with nothing compared.
    if ((point.flags & INVALID) != 0 || !distance.ok()) continue;
    ++checked;
    // The beam directions of the fixture are unit vectors, to float precision.
    EXPECT_NEAR(distance_between(point), *distance, 1e-5 * *distance + 1e-5);
    // Both functions should get the origin from the same ray, so it is compared exactly, while the
    // angles are recomputed from rounded coordinates and need a tolerance.
    EXPECT_EQ(point.origin_x, angle.origin_x);
    EXPECT_EQ(point.origin_y, angle.origin_y);
    EXPECT_EQ(point.origin_z, angle.origin_z);
    const double dy = double{point.y} - point.origin_y;
    EXPECT_NEAR(angle.x, -(double{point.x} - point.origin_x) / dy, 2e-5);
    EXPECT_NEAR(angle.y, -(double{point.z} - point.origin_z) / dy, 2e-5);
    EXPECT_EQ(angle.flags, p.flags);
  }
  // More than 300 of the 540 sweep points have to get through the skip above.
  EXPECT_GT(checked, 300u);
}

// Unlike the Zenth test above, this one works out the expected distance itself from the record's
// fields, under three lens settings: the fixture's own, fine tuning 2 and distortion model 3. The
// distance must not depend on which of them bends the ray.
TEST(QfxCalculation, CalibratedPointLiesAtTheDistanceFromItsLensCentre) {
  for (const char* edits : {"[]", R"([["/lens_distortion_fine_tuning_switch", 2]])", R"([["/lens_distortion_model", 3]])"}) {
    SCOPED_TRACE(edits);
    const auto record = testing::qfx_from_text(testing::edited(testing::qfx_fixture(), edits));
    std::size_t checked = 0;
    for (float a = -1800; a <= 1800; a += 450) {
      for (float b = -1500; b <= 1500; b += 500) {
        for (std::uint16_t c = 0; c < 4; ++c) {
          const CalRawPoint p = raw(a, b, 2000 + 1500 * c + a, 300, 0, c, c + 1, 20);
          CalPoint out;
          qfx::calibrate(*record, p, out);
          const auto& laser = record->laser_calibrations[c];
          // Both offsets are subtracted in raw units, before the scale; the focal length is
          // subtracted after it, in the unit of the result.
          const double d = (double{p.range} - laser.distance_offset - laser.distance_corrections[p.tx_index]) *
                               record->distance_scale - record->focal_length;
          ASSERT_EQ(out.flags & INVALID, 0);
          EXPECT_NEAR(distance_between(out), d, 1e-5 * d);
          // The origin is the centre of the lens this laser belongs to, stored as double and
          // narrowed to float in the output.
          EXPECT_EQ(out.origin_x, static_cast<float>(record->optical_centers[laser.lens_id][0]));
          EXPECT_GT(out.y, out.origin_y);  // forward
          ++checked;
        }
      }
    }
    // No point is skipped here: 9 values of a, 7 of b and 4 lasers make 252.
    EXPECT_EQ(checked, 9u * 7u * 4u);
  }
}

// Compares bit for bit, without a tolerance: anything a batch keeps from one point to the next may
// save time but must not change a result.
TEST(Calculation, BatchesGiveThePointByPointResults) {
  const BoxCalibration zenth(testing::zenth_from_text(testing::zenth_fixture()));
  const BoxCalibration qfx(testing::qfx_from_text(testing::qfx_fixture()));
  // A Zenth packet shares one primary encoder value; vary everything else.
  std::vector<CalRawPoint> batch = zenth_sweep();
  // The first 270 points share one encoder value and the rest another. A value kept from the
  // previous point is thus reused for a long run and then has to be renewed once.
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i].encoder_a = i < batch.size() / 2 ? 131072.0F : 140000.0F;
  for (const BoxCalibration* box : {&zenth, &qfx}) {
    const std::vector<CalPoint> together = box->calibrate(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      CalPoint alone;
      box->calibrate(batch[i], alone);
      ASSERT_TRUE(same_bits(alone, together[i])) << i;
    }
  }
  // The batch call wants an output of the input's size, so the vector is sized first. Fields the
  // angle call does not write compare equal because both sides start as fresh CalPoints.
  std::vector<CalPoint> angles(batch.size());
  zenth::raw_to_image_angle(*zenth.zenth(), batch, angles);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    CalPoint alone;
    zenth::raw_to_image_angle(*zenth.zenth(), batch[i], alone);
    ASSERT_TRUE(same_bits(alone, angles[i])) << i;
  }
  // Two outputs for 540 inputs: the size mismatch has to throw.
  std::vector<CalPoint> short_output(2);
  EXPECT_THROW(zenth.calibrate(batch, short_output), std::invalid_argument);
}

// One case: a fixture edit, optionally a direct change of the record (for
// values no file can hold), a raw point, and what the output must show.
template <class Record>
struct Case {
  const char* name;
  // A JSON list of [path, value] pairs applied to the fixture text before loading; "[]" changes
  // nothing.
  const char* edits;
  // Left empty when there is nothing to change. It runs on the loaded record, after the file
  // checks, and can therefore set infinities and other values those checks or JSON itself would
  // not let through.
  std::function<void(Record&)> poke;
  CalRawPoint point;
  // Receives the output point after the expectations common to all cases.
  std::function<void(const CalPoint&)> check;
};

// Walks through the ways a qfx point can go wrong. The outcomes differ: some points are zeroed and
// flagged, some are placed 100 m out and flagged, and some lose only their reflectivity and stay
// valid.
TEST(QfxCalculation, EdgeCasesAndGuardedIndices) {
  // Builds a check for a zeroed point with the given origin x. That origin shows how far the
  // calculation got: 0 when no lens could be looked up, as for laser index 96 or lens id 2,
  // otherwise the x of the lens, such as 0.01 for laser 0.
  const auto zeroed_at_lens = [](float ox) {
    return [ox](const CalPoint& p) {
      EXPECT_TRUE(is_zeroed(p));
      EXPECT_EQ(p.origin_x, ox);
    };
  };
  const Case<qfx::Calibration> cases[] = {
      {"tx 0: reflectivity 0, valid", "[]", {}, raw(100, 50, 6000, 900, 0, 0, 0, 25),
       [](const CalPoint& p) {
         // A missing reflectivity alone does not make a point invalid: the flags stay 0 and the
         // position is usable.
         EXPECT_EQ(p.reflectivity, 0.0F);
         EXPECT_EQ(p.flags, 0);
         EXPECT_GT(p.y, 5.0F);
       }},
      {"range 0: 100 m along the ray, flagged", "[]", {}, raw(100, 50, 0, 900, 0x4, 1, 9, 25),
       [](const CalPoint& p) {
         EXPECT_NEAR(distance_between(p), 100.0, 1e-4);
         // The input flag 0x4 is kept and INVALID is added: 0x4 | 0x20 = 0x24.
         EXPECT_EQ(p.flags, 0x24);
         EXPECT_EQ(p.reflectivity, 0.0F);
       }},
      {"NaN range counts as positive", "[]", {}, raw(100, 50, std::numeric_limits<float>::quiet_NaN(), 900, 0, 1, 9, 25),
       [](const CalPoint& p) { EXPECT_EQ(p.flags & INVALID, 0); }},
      {"calibrated distance below 0.05: 100 m, flagged", "[]", {}, raw(100, 50, 40, 900, 0, 2, 9, 25),
       [](const CalPoint& p) {
         // A distance that comes out too small is treated like a range of 0: the point goes 100 m
         // out, so its direction is still visible.
         EXPECT_NEAR(distance_between(p), 100.0, 1e-4);
         EXPECT_EQ(p.flags, INVALID);
       }},
      {"range 0 and a zero scale: zeroed", R"([["/laser_calibrations/1/reflectivity_scales/9", 0]])", {},
       raw(100, 50, 0, 900, 0, 1, 9, 25), zeroed_at_lens(-0.01F)},
      {"unsupported lens model: zeroed", R"([["/lens_distortion_model", 2]])", {}, raw(100, 50, 6000, 9, 0, 0, 0, 25),
       zeroed_at_lens(0.01F)},
      {"Bezier overflow: zeroed", R"([["/lens_distortion_fine_tuning_switch", 2]])", {},
       raw(2e6F, 50, 6000, 9, 0, 0, 0, 25), zeroed_at_lens(0.01F)},
      {"laser beyond laser_count reads a zero block", "[]", {}, raw(100, 50, 6000, 9, 0, 10, 3, 25),
       zeroed_at_lens(0.01F)},
      // Guarded indices: untrusted channel, lens id, tx index, order, table row.
      {"laser index 96", "[]", {}, raw(100, 50, 6000, 9, 0, 96, 0, 25), zeroed_at_lens(0.0F)},
      {"lens id 2", R"([["/laser_calibrations/0/lens_id", 2]])", {}, raw(100, 50, 6000, 9, 0, 0, 0, 25),
       zeroed_at_lens(0.0F)},
      {"tx index 32", "[]", {}, raw(100, 50, 6000, 9, 0, 0, 32, 25), zeroed_at_lens(0.01F)},
      {"lens order 143", R"([["/lens_distortion_order/0", 143]])", {}, raw(100, 50, 6000, 9, 0, 0, 0, 25),
       zeroed_at_lens(0.01F)},
      {"lens order 142 is the largest", R"([["/lens_distortion_order/0", 142]])", {}, raw(100, 50, 6000, 9, 0, 0, 0, 25),
       [](const CalPoint& p) { EXPECT_EQ(p.flags, 0); }},
      {"drift table has no row for laser 64: kept without the drift", "[]",
       [](qfx::Calibration& c) { c.laser_calibrations[64] = c.laser_calibrations[0]; }, raw(100, 50, 6000, 9, 0, 64, 0, 25),
       [](const CalPoint& p) {
         // Laser 0's block (the same one) without a temperature: no drift.
         CalPoint undrifted;
         qfx::calibrate(*testing::qfx_from_text(testing::qfx_fixture()), raw(100, 50, 6000, 9, 0, 0, 0, 0), undrifted);
         EXPECT_EQ(p.flags, 0);
         EXPECT_EQ(p.x, undrifted.x);
         EXPECT_EQ(p.y, undrifted.y);
         EXPECT_EQ(p.z, undrifted.z);
         EXPECT_EQ(p.origin_x, undrifted.origin_x);
       }},
      {"drift table row of laser 63 applies", "[]",
       [](qfx::Calibration& c) { c.laser_calibrations[63] = c.laser_calibrations[0]; }, raw(100, 50, 6000, 9, 0, 63, 0, 25),
       [](const CalPoint& p) {
         CalPoint undrifted;
         qfx::calibrate(*testing::qfx_from_text(testing::qfx_fixture()), raw(100, 50, 6000, 9, 0, 0, 0, 0), undrifted);
         EXPECT_EQ(p.flags, 0);
         // One coordinate is enough to show that row 63 is in use; the case before shows the same
         // laser block without drift at index 64.
         EXPECT_NE(p.x, undrifted.x);
       }},
      {"no drift without a temperature", "[]",
       [](qfx::Calibration& c) { c.laser_calibrations[64] = c.laser_calibrations[0]; }, raw(100, 50, 6000, 9, 0, 64, 0, 0),
       [](const CalPoint& p) { EXPECT_EQ(p.flags, 0); }},
      // Reflectivity divisors: zero or non-finite give reflectivity 0.
      {"encoder correction dividing by 0", "[]",
       [](qfx::Calibration& c) {
         // Clears the four parameters that make up the divisor, so the encoder correction would
         // divide by 0. The position does not depend on it and stays valid.
         for (int i = 2; i < 6; ++i) c.laser_calibrations[0].reflectivity_encoder_cor_pars[i] = 0;
       },
       raw(100, 50, 6000, 900, 0, 0, 4, 25),
       [](const CalPoint& p) {
         EXPECT_EQ(p.reflectivity, 0.0F);
         EXPECT_EQ(p.flags, 0);
       }},
      {"infinite reflectivity scale", "[]",
       [](qfx::Calibration& c) { c.laser_calibrations[0].reflectivity_scales[4] = std::numeric_limits<double>::infinity(); },
       raw(100, 50, 6000, 900, 0, 0, 4, 25), [](const CalPoint& p) { EXPECT_EQ(p.reflectivity, 0.0F); }},
      {"NaN reflectivity scale", "[]",
       [](qfx::Calibration& c) { c.laser_calibrations[0].reflectivity_scales[4] = std::numeric_limits<double>::quiet_NaN(); },
       raw(100, 50, 6000, 900, 0, 0, 4, 25), [](const CalPoint& p) { EXPECT_EQ(p.reflectivity, 0.0F); }},
      {"reflectivity beyond the float range", "[]",
       [](qfx::Calibration& c) { c.laser_calibrations[0].reflectivity_scales[4] = 1e-300; },
       raw(100, 50, 6000, 900, 0, 0, 4, 25),
       [](const CalPoint& p) {
         // Dividing by 1e-300 goes far past the largest float, about 3.4e38. The result has to be
         // 0 and not infinity, without a flag.
         EXPECT_EQ(p.reflectivity, 0.0F);
         EXPECT_EQ(p.flags, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = testing::qfx_from_text(testing::edited(testing::qfx_fixture(), c.edits));
    // Has to come after loading, since the record does not exist before and a file could not carry
    // these values.
    if (c.poke) c.poke(*record);
    CalPoint out;
    // A value other than 0 shows that calibrate overwrites the field; with a fresh 0 the check
    // below could not fail.
    out.passthrough = 99;
    qfx::calibrate(*record, c.point, out);
    EXPECT_EQ(out.passthrough, 0u);
    // Channel and temperature are expected back unchanged for rejected points too, so a caller can
    // still tell where such a point came from.
    EXPECT_EQ(out.channel, c.point.channel);
    EXPECT_EQ(out.temperature, c.point.temperature);
    c.check(out);
  }
}

// Switches one selector at a time and looks at the field it should move, and at one it should
// leave alone.
TEST(QfxCalculation, CorrectionsApplyOnlyWhereSelected) {
  const auto point_with = [](const char* edits, const CalRawPoint& p) {
    CalPoint out;
    qfx::calibrate(*testing::qfx_from_text(testing::edited(testing::qfx_fixture(), edits)), p, out);
    return out;
  };
  // The temperature of 25 lets the drift act, since a temperature of 0 turns it off. Tx index 21
  // lies past the thermal correction, which ends at 19, so that cannot disturb the reflectivity
  // ratio.
  const CalRawPoint warm = raw(900, -300, 7000, 500, 0, 1, 21, 25);
  // The drift table applies to models 22, 24 and 28 only.
  EXPECT_NE(point_with(R"([["/model", 22]])", warm).x, point_with(R"([["/model", 30]])", warm).x);
  // Neither 30 nor 31 is in the drift list, so the two models must agree exactly.
  EXPECT_EQ(point_with(R"([["/model", 31]])", warm).x, point_with(R"([["/model", 30]])", warm).x);
  // Far points: short-range switch 1 uses (D2 + 0.5)² for reflectivity and leaves the position.
  const CalPoint with = point_with(R"([["/reflectivity_short_range_cor_switch", 1]])", warm);
  const CalPoint without = point_with(R"([["/reflectivity_short_range_cor_switch", 0]])", warm);
  // The distance is taken from the point itself, measured from its lens centre, so no record field
  // is needed for it.
  const double d2 = distance_between(without);
  EXPECT_EQ(with.y, without.y);
  // Dividing the two results leaves the change in the distance term. For a D2 of 10 the expected
  // ratio would be 110.25 / 100 = 1.1025.
  EXPECT_NEAR(with.reflectivity / without.reflectivity, (d2 + 0.5) * (d2 + 0.5) / (d2 * d2), 1e-5);
}

// Short-range switch 1 on either side of D2 = 5.5: below it the near-field
// factor ((S0 / D2)^S1 + 1)·S2, from 5.5 on (D2 + 0.5)² in place of D2², never
// both and never neither.
TEST(QfxCalculation, ShortRangeRuleChangesAtExactly5Point5) {
  // The laser and tx index are fixed so that the two runs of a case differ in the switch alone.
  constexpr std::uint16_t laser = 1;
  constexpr std::uint16_t tx = 21;  // beyond the thermal correction
  // With a unit scale, no offsets and a focal length of 0.5, D2 = range - 0.5 exactly.
  const auto reflectivity = [&](std::uint8_t mode, float range) {
    // Loaded anew on each call, because the fields below are overwritten and the mode changes
    // between calls.
    auto record = testing::qfx_from_text(testing::qfx_fixture());
    record->reflectivity_short_range_cor_switch = mode;
    record->distance_scale = 1.0;
    record->focal_length = 0.5;
    record->laser_calibrations[laser].distance_offset = 0;
    record->laser_calibrations[laser].distance_corrections[tx] = 0;
    CalPoint out;
    qfx::calibrate(*record, raw(900, -300, range, 500, 0, laser, tx, 25), out);
    EXPECT_EQ(out.flags & INVALID, 0);
    return out;
  };
  const auto fixture = testing::qfx_from_text(testing::qfx_fixture());
  const auto& s = fixture->laser_calibrations[laser].reflectivity_short_range_cor_pars;
  // The expected factors are written out here independently of the calculation, with the
  // parameters the fixture gives this laser.
  const auto near_field = [&](double d2) { return (std::pow(s[0] / d2, s[1]) + 1.0) * s[2]; };
  // At D2 = 5.5 this is 36 / 30.25, about 1.19.
  const auto offset = [](double d2) { return (d2 + 0.5) * (d2 + 0.5) / (d2 * d2); };
  // The two rules differ by far more than the tolerance here.
  ASSERT_GT(std::fabs(near_field(5.5) - offset(5.5)), 0.05);
  struct Case {
    const char* name;
    float range;
    bool near;
  };
  // A range of 6 gives D2 = 6 - 0.5 = 5.5. nextafter supplies the closest float on either side, so
  // even a swapped < and <= in the rule shows up.
  const Case cases[] = {
      {"just below 5.5", std::nextafter(6.0F, 0.0F), true},
      {"exactly 5.5", 6.0F, false},
      {"just above 5.5", std::nextafter(6.0F, 7.0F), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Subtracted in double: in float, the value just below 6 could lose its difference from 6.
    const double d2 = double{c.range} - 0.5;
    const CalPoint with = reflectivity(1, c.range);
    const CalPoint without = reflectivity(0, c.range);
    ASSERT_GT(without.reflectivity, 0.0F);
    // Both runs use the same raw point, so scale, intensity and the other corrections cancel and
    // the short-range factor remains.
    const double ratio = double{with.reflectivity} / without.reflectivity;
    EXPECT_NEAR(ratio, c.near ? near_field(d2) : offset(d2), 1e-6);
    EXPECT_EQ(with.y, without.y) << "the position keeps D";
  }
}

// Thermal correction mode 1 divides by its factor for tx indices up to 19
// only; a factor of 2 halves the reflectivity there and nowhere else.
TEST(QfxCalculation, ThermalCorrectionReachesTxIndex19AndNoFurther) {
  struct Case {
    std::uint16_t tx;
    double ratio;  // with the correction over without
  };
  // 19 and 20 sit on both sides of the limit; 1 and 31 show that the behaviour holds away from it.
  for (const Case c : {Case{1, 0.5}, Case{19, 0.5}, Case{20, 1.0}, Case{31, 1.0}}) {
    SCOPED_TRACE(c.tx);
    const auto reflectivity = [&](std::uint8_t mode) {
      auto record = testing::qfx_from_text(testing::qfx_fixture());
      record->reflectivity_thermal_cor_switch = mode;
      auto& pars = record->laser_calibrations[1].reflectivity_thermal_cor_pars;
      pars.fill(0.0);
      // Above theta the factor is beta; the point's temperature is 25.
      for (std::size_t k = 0; k < 32; ++k) pars[6 * k + 1] = 2.0;
      CalPoint out;
      qfx::calibrate(*record, raw(900, -300, 7000, 500, 0, 1, c.tx, 25), out);
      return out.reflectivity;
    };
    const float without = reflectivity(0);
    // Guards the division below and shows that the point has a reflectivity to correct.
    ASSERT_GT(without, 0.0F);
    EXPECT_NEAR(reflectivity(1) / without, c.ratio, 1e-6);
  }
}

// Checks the polynomial by properties that hold for any cubic in Bernstein form over -1 to 1, so
// no table of expected values is needed.
TEST(QfxCalculation, BernsteinPolynomial) {
  for (const double x : {-1.0, -0.3, 0.0, 0.8, 1.0}) {
    // Four equal control values give a constant, because the weights add up to 1.
    EXPECT_NEAR(qfx::bernstein_3rd(2.5, 2.5, 2.5, 2.5, x), 2.5, 1e-15);
    // Evenly spaced control values give a straight line, here x itself: at x = 0.8 the parameter
    // is (0.8 + 1) / 2 = 0.9, and -1 + 2 * 0.9 = 0.8.
    EXPECT_NEAR(qfx::bernstein_3rd(-1.0, -1.0 / 3.0, 1.0 / 3.0, 1.0, x), x, 1e-15);
  }
  // At either end a single weight is 1 and the others are 0, so the outer control value has to
  // come back exactly.
  EXPECT_EQ(qfx::bernstein_3rd(1, 2, 3, 4, -1.0), 1.0);
  EXPECT_EQ(qfx::bernstein_3rd(1, 2, 3, 4, 1.0), 4.0);
}

// The Zenth counterpart of the qfx table. A rejected point loses its origin as well, while a
// failed distance keeps the ray and places the point at invalid_distance.
TEST(ZenthCalculation, EdgeCasesAndGuardedIndices) {
  // Unlike qfx, where a zeroed point can keep its lens centre, the origin is expected to be 0
  // here.
  const auto zeroed = [](const CalPoint& p) {
    EXPECT_TRUE(is_zeroed(p));
    EXPECT_EQ(p.origin_x, 0.0F);
    EXPECT_EQ(p.origin_y, 0.0F);
  };
  // For cases where only a divisor or the size of the reflectivity is unusable: the value becomes
  // 0 and the point stays valid.
  const auto reflectivity_zero = [](const CalPoint& p) {
    EXPECT_EQ(p.reflectivity, 0.0F);
    EXPECT_EQ(p.flags, 0);
  };
  const Case<zenth::ZenthCalibration> cases[] = {
      {"masked channel: position at invalid_distance", R"([["/channel_mask", [0, 0, 1]]])", {},
       raw(131072, 1000, 9000, 500, 0, 2, 3, 25),
       [](const CalPoint& p) {
         // The third mask entry is 1, which masks channel 2. The ray is still traced, so the point
         // lies on it at 768, the record's invalid_distance.
         EXPECT_NEAR(distance_between(p), 768.0, 1e-3);
         EXPECT_EQ(p.flags, INVALID);
       }},
      {"bit 0x8000 cancels a failed distance", "[]", {}, raw(131072, 1000, 0, 500, 0x8000, 0, 3, 25),
       [](const CalPoint& p) {
         // The range of 0 still moves the point to 768 and clears its reflectivity; bit 0x8000
         // just keeps INVALID from being set.
         EXPECT_NEAR(distance_between(p), 768.0, 1e-3);
         EXPECT_EQ(p.flags, 0x8000);
         EXPECT_EQ(p.reflectivity, 0.0F);
       }},
      {"bit 0x8000 does not cancel an invalid scale", R"([["/channels/0/reflectivity_scales/3", -1]])", {},
       raw(131072, 1000, 9000, 500, 0x8000, 0, 3, 25), zeroed},
      {"other models: clamped intensity product", R"([["/model", 36], ["/raw_intensity_scale", 10]])", {},
       raw(131072, 1000, 9000, 800, 0, 0, 3, 25), [](const CalPoint& p) { EXPECT_EQ(p.reflectivity, 50.0F); }},
      {"other models: negative product gives 0", R"([["/model", 36], ["/raw_intensity_scale", -1]])", {},
       raw(131072, 1000, 9000, 800, 0, 0, 3, 25), [](const CalPoint& p) { EXPECT_EQ(p.reflectivity, 0.0F); }},
      {"ray leaving sideways is rejected", R"([["/channels/1/orientation", [0, 1, 0]]])", {},
       raw(131072, 1000, 9000, 800, 0, 1, 3, 25), zeroed},
      {"horizontal limit flags only", R"([["/primary_mirrors/0/encoder_scale", 6e-06]])", {},
       raw(250000, 1000, 9000, 800, 0, 0, 3, 25),
       [](const CalPoint& p) {
         // Past the horizontal limit the point is marked but not erased: position and reflectivity
         // remain, in contrast to the zeroed cases.
         EXPECT_EQ(p.flags, INVALID);
         EXPECT_GT(p.reflectivity, 0.0F);
         EXPECT_NE(p.x, 0.0F);
       }},
      // Guarded indices.
      {"channel 2048", "[]", {}, raw(131072, 1000, 9000, 800, 0, 2048, 3, 25), zeroed},
      {"secondary mirror id 2", R"([["/channels/1/secondary_mirror_id", 2]])", {},
       raw(131072, 1000, 9000, 800, 0, 1, 3, 25), zeroed},
      {"distance column 32 (model 33)", "[]", {}, raw(131072, 1000, 9000, 800, 0, 1, 32, 25), zeroed},
      {"distance column 32 (other models)", R"([["/model", 34]])", {}, raw(131072, 1000, 9000, 800, 0x8, 1, 32, 25),
       zeroed},
      {"laser map entry 128", R"([["/rx_to_tx_map/1", 128]])", {}, raw(131072, 1000, 9000, 800, 0, 1, 3, 25), zeroed},
      {"laser map entry unused without thermal correction",
       R"([["/rx_to_tx_map/1", 128], ["/reflectivity_thermal_cor_switch", 0]])", {},
       raw(131072, 1000, 9000, 800, 0, 1, 3, 25), [](const CalPoint& p) { EXPECT_EQ(p.flags, 0); }},
      {"encoder table index below 0", "[]", {}, raw(-5000, 1000, 9000, 800, 0, 1, 3, 25), zeroed},
      {"encoder table index 127", "[]", {}, raw(261000, 1000, 9000, 800, 0, 1, 3, 25), zeroed},
      // Wide sums and divisors.
      {"offset sum beyond 32 bits", R"([["/global_distance_offset", 2147483647]])", {},
       raw(131072, 1000, 9000, 800, 0, 1, 31, 25),
       [](const CalPoint& p) {
         // The sum has to be formed in more than 32 bits and end as a failed distance. A sum that
         // wrapped round to a negative offset could turn into a large, believable distance.
         EXPECT_EQ(p.flags, INVALID);
         EXPECT_NEAR(distance_between(p), 768.0, 1e-3);
       }},
      {"thermal factor 0", R"([["/lasers/1/reflectivity_thermal_cor_pars/3", [0, 0, 0, 0]]])", {},
       raw(131072, 1000, 9000, 800, 0, 1, 3, 25), reflectivity_zero},
      {"short-range table of zeros", R"([["/reflectivity_short_range_cor_switch", 2]])",
       [](zenth::ZenthCalibration& c) { c.channels[1].reflectivity_short_range_cor_pars.fill(0.0F); },
       raw(131072, 1000, 9000, 800, 0, 1, 3, 25), reflectivity_zero},
      {"infinite reflectivity scale", "[]",
       [](zenth::ZenthCalibration& c) { c.channels[1].reflectivity_scales[3] = std::numeric_limits<float>::infinity(); },
       raw(131072, 1000, 9000, 800, 0, 1, 3, 25), reflectivity_zero},
      // A negative focal length: the distance is 1 m, the distance without the
      // focal length 0, which the short-range correction divides by.
      {"short-range correction dividing by 0",
       R"([["/raw_distance_scale", 0], ["/focal_length", -1], ["/global_distance_offset", 0]])",
       [](zenth::ZenthCalibration& c) { c.channels[1].distance_offsets[3] = 0; },
       raw(131072, 1000, 9000, 800, 0, 1, 3, 25), reflectivity_zero},
      {"reflectivity beyond the float range", R"([["/raw_intensity_scale", 1e30]])", {},
       raw(131072, 1000, 9000, 3e38F, 0, 1, 3, 25), reflectivity_zero},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = testing::zenth_from_text(testing::edited(testing::zenth_fixture(), c.edits));
    // Runs after loading, so it can write values the file checks or JSON would refuse.
    if (c.poke) c.poke(*record);
    CalPoint out;
    zenth::calibrate(*record, c.point, out);
    // Copied from the input for rejected points as well.
    EXPECT_EQ(out.channel, c.point.channel);
    EXPECT_EQ(out.temperature, c.point.temperature);
    c.check(out);
  }
}

// Thermal correction mode 1 divides by its factor for tx indices up to 23
// only; a factor of 0.05 multiplies the reflectivity by 20 there.
TEST(ZenthCalculation, ThermalCorrectionReachesTxIndex23AndNoFurther) {
  struct Case {
    std::uint16_t tx;
    double ratio;  // with the correction over without
  };
  // 23 and 24 sit on both sides of the limit, with 3 and 31 further away. Dividing by 0.05 gives
  // the expected 20.
  for (const Case c : {Case{3, 20.0}, Case{23, 20.0}, Case{24, 1.0}, Case{31, 1.0}}) {
    SCOPED_TRACE(c.tx);
    const auto reflectivity = [&](std::uint8_t mode) {
      auto record = testing::zenth_from_text(testing::zenth_fixture());
      record->reflectivity_thermal_cor_switch = mode;
      // Above theta (0) the factor is beta; the point's temperature is 25.
      for (auto& laser : record->lasers) {
        for (auto& pars : laser.reflectivity_thermal_cor_pars) pars = {0.0F, 0.05F, 0.0F, 0.0F};
      }
      CalPoint out;
      zenth::calibrate(*record, raw(131072, 1000, 9000, 2, 0, 0, c.tx, 25), out);
      return out.reflectivity;
    };
    // With a reflectivity of 0 the ratio would mean nothing.
    const float without = reflectivity(0);
    ASSERT_GT(without, 0.0F);
    EXPECT_NEAR(reflectivity(1) / without, c.ratio, 1e-4);
  }
}

// Follows a primary encoder modulus of 0 through the reflectivity, the position, the flags and the
// image angle.
TEST(ZenthCalculation, UnusableModulus) {
  const CalRawPoint p = raw(200000, 1000, 9000, 800, 0, 1, 3, 25);
  const auto record_with = [](const char* edits) {
    return testing::zenth_from_text(testing::edited(testing::zenth_fixture(), edits));
  };
  const auto point_with = [&](const char* edits, const CalRawPoint& in) {
    CalPoint out;
    zenth::calibrate(*record_with(edits), in, out);
    return out;
  };
  // The point with the encoder correction switched off is the reference for what a skipped
  // correction gives.
  const CalPoint without = point_with(R"([["/reflectivity_encoder_cor_switch", 0]])", p);
  const CalPoint corrected = point_with("[]", p);
  // Shows first that the correction changes this point. Without that, the match with the
  // uncorrected value below would prove nothing.
  EXPECT_NE(corrected.reflectivity, without.reflectivity);

  // A modulus of 0 leaves no mirror angle: never a plausible position, and
  // the point is flagged; the reflectivity skips the encoder correction.
  const char* zero = R"([["/primary_encoder_modulus", 0]])";
  const CalPoint broken = point_with(zero, p);
  EXPECT_EQ(broken.reflectivity, without.reflectivity);
  EXPECT_EQ(broken.flags, INVALID);
  // Infinity and NaN are both accepted; what counts is that no coordinate looks like a real
  // position.
  for (const float v : {broken.x, broken.y, broken.z, broken.origin_x, broken.origin_y, broken.origin_z}) {
    EXPECT_FALSE(std::isfinite(v)) << v;
  }
  // Bit 0x8000 still clears the flag, but the position stays unusable.
  CalRawPoint kept = p;
  kept.flags = 0x8000;
  // Here the flag no longer warns of the bad position, so a caller that sets bit 0x8000 has to
  // look at the coordinates themselves.
  const CalPoint cleared = point_with(zero, kept);
  EXPECT_EQ(cleared.flags, 0x8000);
  EXPECT_FALSE(std::isfinite(cleared.x));
  EXPECT_FALSE(std::isfinite(cleared.y));
  // The image angles carry no flag of their own: they are not numbers.
  CalPoint angle;
  // The angle call does not reject this ray: its flags come back as given and the bad modulus
  // shows in the numbers alone.
  zenth::raw_to_image_angle(*record_with(zero), p, angle);
  EXPECT_FALSE(std::isfinite(angle.x));
  EXPECT_FALSE(std::isfinite(angle.y));
  EXPECT_FALSE(std::isfinite(angle.origin_y));
  EXPECT_EQ(angle.flags, p.flags);
}

TEST(ZenthCalculation, EncoderCorrectionReadsTheModulusAsSigned32Bits) {
  // The table of channel 1 is q[0] = 1.25, q[1] = 2, q[2] = 4, the rest 1.
  // rem = A mod M (M as signed 32 bits, truncating, sign of A), i = rem / 2048
  // (truncating), f = rem - 2048 i, g = f (q[i+1] - q[i]) / 2048 + q[i].
  struct Case {
    const char* what;
    std::uint32_t modulus;
    float a;
    // The expected divisor of the reflectivity, so a g of 3 leaves a third of the uncorrected
    // value.
    double g;
  };
  const Case cases[] = {
      // M = -2^31: rem = 3072, i = 1, f = 1024: 1024 * 2 / 2048 + 2.
      {"2^31", 2147483648u, 3072, 3.0},
      // rem = -1024, i = 0, f = -1024: -1024 * 0.75 / 2048 + 1.25.
      {"2^31, negative encoder value", 2147483648u, -1024, 0.875},
      // -2^31 mod -2^31 = 0: g = q[0].
      {"2^31, encoder value -2^31", 2147483648u, -2147483648.0F, 1.25},
      // M = -1: every remainder is 0.
      {"2^32 - 1", 4294967295u, 3072, 1.25},
      {"2^32 - 1, encoder value -2^31", 4294967295u, -2147483648.0F, 1.25},
      // M = -5000: the modulus' sign does not matter, -6024 mod -5000 = -1024.
      {"2^32 - 5000, negative encoder value", 4294962296u, -6024, 0.875},
      // 13072 mod 5000 = 3072.
      {"5000", 5000, 13072, 3.0},
      {"5000, negative encoder value", 5000, -6024, 0.875},
      // No remainder exists: the correction is left out.
      {"0", 0, 3072, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs the same point with the encoder correction off (0) or on (1); all else is set up alike
    // in both runs.
    const auto point_with = [&](int encoder_switch) {
      auto record = testing::zenth_from_text(testing::edited(
          testing::zenth_fixture(), R"([["/reflectivity_encoder_cor_switch", )" + std::to_string(encoder_switch) + "]]"));
      record->primary_encoder_modulus = c.modulus;
      auto& q = record->channels[1].reflectivity_encoder_cor_pars;
      // Ones are neutral, so an index that strays past the first three entries gives a factor of 1
      // and misses the expected value.
      q.fill(1.0F);
      q[0] = 1.25F;
      q[1] = 2.0F;
      q[2] = 4.0F;
      // Keeps the primary mirror's angle near its calibrated position, so
      // the ray stays valid for any encoder value.
      if (c.modulus != 0) {
        // fmod keeps the sign of a and is smaller in size than the modulus: -6024 with 5000 gives
        // an offset of -1024. A modulus of 0 is left out, since fmod would give NaN, which has no
        // valid conversion to an integer.
        record->primary_mirrors[0].encoder_offset =
            static_cast<std::int32_t>(std::fmod(double{c.a}, static_cast<double>(c.modulus)));
      }
      CalPoint out;
      zenth::calibrate(*record, raw(c.a, 1000, 9000, 800, 0, 1, 3, 25), out);
      return out;
    };
    const CalPoint without = point_with(0);
    const CalPoint with = point_with(1);
    ASSERT_GT(without.reflectivity, 0.0F);
    // The tolerance scales with the value, because both results are rounded to float.
    EXPECT_NEAR(with.reflectivity, without.reflectivity / c.g, without.reflectivity * 1e-6);
    // The correction acts on the reflectivity and must not change whether the point is valid.
    EXPECT_EQ(with.flags, without.flags);
  }
}

// Covers mirror selection, the missing influence of the mask, and the form a rejected point takes.
TEST(ZenthCalculation, ImageAngleSelectsMirrorsAndRejectsRays) {
  const auto record = testing::zenth_from_text(testing::zenth_fixture());
  const auto angle = [](const zenth::ZenthCalibration& r, std::uint16_t flags, std::uint16_t channel) {
    CalPoint out;
    // Marker values in three fields the angle call should not write; the rejected points below
    // check that they survive.
    out.z = 7.0F;
    out.reflectivity = 9.0F;
    out.passthrough = 5;
    // Range and intensity are 0 on purpose: a valid angle must not need them.
    zenth::raw_to_image_angle(r, raw(150000, 800, 0, 0, flags, channel, 0, 0), out);
    return out;
  };
  // Mode 0: the parity bit selects primary mirror 1; other modes always mirror 0.
  EXPECT_NE(angle(*record, 4, 1).x, angle(*record, 0, 1).x);
  auto mode1 = testing::zenth_from_text(testing::edited(testing::zenth_fixture(), R"([["/primary_mirror_mode", 1]])"));
  EXPECT_EQ(angle(*mode1, 4, 1).x, angle(*mode1, 0, 1).x);
  // No range, no mask: a masked channel still has its angle.
  auto masked = testing::zenth_from_text(testing::edited(testing::zenth_fixture(), R"([["/channel_mask", [0, 1]]])"));
  // Entry 1 of the mask is set, yet channel 1 comes back without the INVALID bit.
  EXPECT_EQ(angle(*masked, 0, 1).flags, 0);

  // A default record holds no usable ray, which rejects channel 0; channel 4095 lies past the 2048
  // channel slots. Both have to end in the same way.
  const auto zero = zenth::ZenthCalibration::default_boxed();
  for (const std::uint16_t channel : {0, 4095}) {
    const CalPoint rejected = angle(*zero, 0x8004, channel);
    EXPECT_EQ(rejected.x, 0.0F);
    EXPECT_EQ(rejected.y, 0.0F);
    EXPECT_EQ(rejected.origin_z, 0.0F);
    // 0x8004 | 0x20 = 0x8024: bit 0x8000 does not hold back INVALID for a rejected ray, as it does
    // for a failed distance.
    EXPECT_EQ(rejected.flags, 0x8024);
    // The markers set before the call are still there, so the caller must not expect these fields
    // to be cleared.
    EXPECT_EQ(rejected.z, 7.0F);
    EXPECT_EQ(rejected.reflectivity, 9.0F);
    EXPECT_EQ(rejected.passthrough, 5u);
  }
}

// Works through the choice of the offset column by differences of distances, which cancels scale,
// focal length and global offset.
TEST(ZenthCalculation, ImageDistanceColumnsAndFailures) {
  auto record = testing::zenth_from_text(testing::zenth_fixture());
  // Model 33: the column is the tx index; channel 0 offsets are 10 i - 100 mm, plus 5.
  const double d5 = *zenth::raw_to_image_distance(*record, 0, 5, 0x8, 9000);
  const double d6 = *zenth::raw_to_image_distance(*record, 0, 6, 0x8, 9000);
  EXPECT_NEAR(d5 - d6, 0.010, 1e-12);
  // Other models: half the column, and flag 0x8 selects columns 16 to 31.
  record->model = 34;
  // Column 6 is halved to 3. With flag 0x8 it becomes 16 + 3 = 19, and 16 columns of 10 mm make
  // the difference of 0.160 m.
  const double low = *zenth::raw_to_image_distance(*record, 0, 6, 0, 9000);
  const double high = *zenth::raw_to_image_distance(*record, 0, 6, 0x8, 9000);
  EXPECT_NEAR(low - high, 0.160, 1e-12);
  // 7 halves to 3 as well, rounding down, so the tolerance of 0 asks for the identical distance.
  EXPECT_NEAR(*zenth::raw_to_image_distance(*record, 0, 7, 0, 9000), low, 0.0);
  // 63 halves to 31, the last column, which makes it the largest usable index without flag 0x8.
  EXPECT_TRUE(zenth::raw_to_image_distance(*record, 0, 63, 0, 9000).ok());

  struct Failure {
    std::uint16_t channel;
    std::uint16_t column;
    std::uint16_t flags;
    double range;
    std::string report;
  };
  // Column 32 with flag 0x8 becomes 16 + 16 = 32 and column 64 without it becomes 32, both one
  // past the end. The message names the column that was passed in, not the one worked out from it.
  const Failure failures[] = {
      {0, 6, 0, 0.0, "raw distance is not positive"},
      {0, 6, 0, -3.0, "raw distance is not positive"},
      {0, 40, 0, 40.0, "calibrated distance is not positive"},
      {0, 32, 0x8, 9000, "distance column index 32 is out of range"},
      {0, 64, 0, 9000, "distance column index 64 is out of range"},
      {2048, 0, 0, 9000, "channel index 2048 is out of range"},
  };
  for (const auto& f : failures) {
    auto d = zenth::raw_to_image_distance(*record, f.channel, f.column, f.flags, f.range);
    ASSERT_FALSE(d.ok()) << f.report;
    EXPECT_EQ(report(d.error()), f.report);
  }
  // NaN compares false with everything, so it does not count as "not positive". It comes through
  // as a successful result that is itself NaN.
  EXPECT_TRUE(std::isnan(*zenth::raw_to_image_distance(*record, 0, 6, 0, std::nan(""))));
}

// Checks the widths and signs on the way into CalRawPoint, first with the default scale and then
// with explicit factors.
TEST(RawPoint, BecomesTheCalculationInput) {
  RawPoint r;
  r.raw_x = -123456;
  r.raw_z = 77;
  // Above the signed 32-bit limit, so a detour through a signed integer would show. The value fits
  // a float exactly, which allows the exact comparison below.
  r.range = 4000000000u;
  r.intensity = 65535;
  r.flags = 0x24;
  r.channel_id = 1999;
  r.tx_value = 31;
  const CalRawPoint unscaled = to_cal_raw_point(r, 21.5F);
  EXPECT_EQ(unscaled.encoder_a, -123456.0F);
  EXPECT_EQ(unscaled.range, 4000000000.0F);
  EXPECT_EQ(unscaled.flags, 0x24);
  EXPECT_EQ(unscaled.channel, 1999);
  EXPECT_EQ(unscaled.tx_index, 31);
  EXPECT_EQ(unscaled.temperature, 21.5F);
  // The factors tested below are powers of two, so the products are exact: -123456 * 0.5 = -61728
  // and 65535 * 0.125 = 8191.875.
  const CalRawPoint scaled = to_cal_raw_point(r, 0.0F, RawScale{0.5F, 0.5F, 2.5F, 0.125F});
  EXPECT_EQ(scaled.encoder_a, -61728.0F);
  EXPECT_EQ(scaled.intensity, 8191.875F);
}

// The built-in drift table moves the horizontal coordinate for the models
// 22, 24 and 28 only; every other model leaves it as model 30 does.
TEST(QfxCalculation, BuiltInDriftAppliesToModels22_24And28) {
  // Sets the model on the loaded record, so nothing that loading might derive from the model can
  // play a part.
  const auto x_for = [](std::uint16_t model) {
    auto record = testing::qfx_from_text(testing::qfx_fixture());
    record->model = model;
    CalPoint out;
    qfx::calibrate(*record, raw(900, -300, 7000, 500, 0, 1, 21, 25), out);
    return out.x;
  };
  // Model 30 is not in the list and serves as the reference without drift.
  const float plain = x_for(30);
  for (const std::uint16_t model : {22, 24, 28}) EXPECT_NE(x_for(model), plain) << model;
  // The direct neighbours of the listed models, which would catch a range check used in place of
  // single values.
  for (const std::uint16_t model : {21, 23, 25, 27, 29}) EXPECT_EQ(x_for(model), plain) << model;
}

// Limits inside the qfx steps: the thermal factor never falls below 0.1, an
// overflow of either Bezier map gives the zeroed form, and a range of 0 is
// invalid whatever the offsets would make of it.
TEST(QfxCalculation, FloorsOverflowsAndZeroRange) {
  // Tx index 5 lies within the reach of the thermal correction, which ends at 19.
  const CalRawPoint warm = raw(900, -300, 7000, 500, 0, 1, 5, 25);
  // Loads a new record on each call, so the three parts of this test cannot affect one another.
  const auto calibrate_with = [](const std::function<void(qfx::Calibration&)>& edit, const CalRawPoint& p) {
    auto record = testing::qfx_from_text(testing::qfx_fixture());
    edit(*record);
    CalPoint out;
    qfx::calibrate(*record, p, out);
    return out;
  };

  // Thermal mode 1 with beta below the floor divides by 0.1, not by beta.
  const auto thermal = [&](std::uint8_t mode, double beta) {
    return calibrate_with(
        [&](qfx::Calibration& c) {
          c.reflectivity_thermal_cor_switch = mode;
          auto& pars = c.laser_calibrations[1].reflectivity_thermal_cor_pars;
          pars.fill(0.0);
          for (std::size_t k = 0; k < 32; ++k) pars[6 * k + 1] = beta;  // T = 25 lies above theta = 0
        },
        warm);
  };
  const float uncorrected = thermal(0, 0.0).reflectivity;
  ASSERT_GT(uncorrected, 0.0F);
  struct ThermalCase {
    double beta;
    double ratio;  // corrected over uncorrected
  };
  // 0.5 and 0.1 divide as they are, giving 2 and 10. 0.02 would give 50 and -3 a negative value,
  // but both are raised to the floor of 0.1 and give 10.
  for (const ThermalCase c : {ThermalCase{0.5, 2.0}, ThermalCase{0.1, 10.0}, ThermalCase{0.02, 10.0},
                              ThermalCase{-3.0, 10.0}}) {
    EXPECT_NEAR(thermal(1, c.beta).reflectivity / uncorrected, c.ratio, 1e-5) << "beta " << c.beta;
  }

  // Bezier mapping: at a = 0 and b = -2048 the horizontal map is read at 0
  // and the vertical one at -1, where it is its first control value; a sum of
  // control values of 0.1 then makes that map 5, above the limit of 2.
  struct BezierCase {
    const char* what;
    std::array<double, 4> horizontal;
    std::array<double, 4> vertical;
    bool zeroed;
  };
  // Each overflowing row has one set of control values that adds up to 0.1, as in 1 + 0 + 0 - 0.9
  // or 1 + 1 + 1 - 2.9, while the set of ones adds up to 4. The two maps are tried separately, so
  // a limit missing on either one shows.
  const BezierCase bezier[] = {
      {"both maps in range", {1, 1, 1, 1}, {1, 1, 1, 1}, false},
      {"vertical map overflows", {1, 1, 1, 1}, {1, 0, 0, -0.9}, true},
      {"horizontal map overflows", {1, 1, 1, -2.9}, {1, 1, 1, 1}, true},
  };
  for (const auto& c : bezier) {
    const CalPoint out = calibrate_with(
        [&](qfx::Calibration& cal) {
          // Setting 2 turns on the Bezier mapping. Parameters 0 and 1 are cleared, 2 to 5 hold the
          // horizontal control values and 6 to 9 the vertical ones.
          cal.lens_distortion_fine_tuning_switch = 2;
          auto& p = cal.laser_calibrations[1].lens_distortion_pars;
          p.fill(1.0);
          p[0] = 0.0;
          p[1] = 0.0;
          std::copy(c.horizontal.begin(), c.horizontal.end(), p.begin() + 2);
          std::copy(c.vertical.begin(), c.vertical.end(), p.begin() + 6);
        },
        raw(0, -2048, 7000, 500, 0, 1, 5, 25));
    // Checked together with the flag below, so the case in range must come out neither zeroed nor
    // flagged.
    EXPECT_EQ(is_zeroed(out), c.zeroed) << c.what;
    EXPECT_EQ((out.flags & INVALID) != 0, c.zeroed) << c.what;
  }

  // A negative distance offset would give a range of 0 a positive distance;
  // the point still lies 100 m out along its ray, flagged, reflectivity 0.
  const CalPoint zero_range = calibrate_with(
      [](qfx::Calibration& c) { c.laser_calibrations[1].distance_offset = -30000; },
      raw(900, -300, 0, 500, 0, 1, 5, 25));
  // The zero range has to be caught on the raw value, before the offset is subtracted; 0 + 30000
  // would pass as a normal distance.
  EXPECT_EQ(zero_range.flags, INVALID);
  EXPECT_EQ(zero_range.reflectivity, 0.0F);
  EXPECT_NEAR(distance_between(zero_range), 100.0, 1e-3);
}

// The Zenth factors are clamped: the thermal one to at most 0.1, the encoder
// one to 0.2 .. 5.
TEST(ZenthCalculation, ThermalAndEncoderFactorsAreClamped) {
  // Channel 0 and tx index 3 are within the thermal correction's reach of 23, so both corrections
  // can act on this point.
  const CalRawPoint p = raw(131072, 1000, 9000, 2, 0, 0, 3, 25);
  const auto reflectivity = [&](const std::function<void(zenth::ZenthCalibration&)>& edit) {
    auto record = testing::zenth_from_text(testing::zenth_fixture());
    // Both switches start at 0 and a case turns on one of them, so the ratio shows a single
    // correction.
    record->reflectivity_thermal_cor_switch = 0;
    record->reflectivity_encoder_cor_switch = 0;
    edit(*record);
    CalPoint out;
    zenth::calibrate(*record, p, out);
    return out.reflectivity;
  };
  const float uncorrected = reflectivity([](zenth::ZenthCalibration&) {});
  ASSERT_GT(uncorrected, 0.0F);
  struct Case {
    const char* what;
    bool thermal;  // else the encoder correction
    float factor;
    double ratio;  // corrected over uncorrected
  };
  // The ratio is one over the clamped factor: thermal 0.5 is lowered to 0.1 and gives 10, encoder
  // 0.1 is raised to 0.2 and gives 5, encoder 8 is lowered to 5 and gives 0.2.
  const Case cases[] = {
      {"thermal factor within", true, 0.05F, 20.0},
      {"thermal factor above 0.1", true, 0.5F, 10.0},
      {"thermal factor far above 0.1", true, 40.0F, 10.0},
      {"encoder factor within", false, 2.0F, 0.5},
      {"encoder factor below 0.2", false, 0.1F, 5.0},
      {"encoder factor above 5", false, 8.0F, 0.2},
  };
  for (const auto& c : cases) {
    const float corrected = reflectivity([&](zenth::ZenthCalibration& cal) {
      if (c.thermal) {
        cal.reflectivity_thermal_cor_switch = 1;
        // Above theta (0) the factor is beta; the point's temperature is 25.
        for (auto& laser : cal.lasers) {
          for (auto& pars : laser.reflectivity_thermal_cor_pars) pars = {0.0F, c.factor, 0.0F, 0.0F};
        }
      } else {
        cal.reflectivity_encoder_cor_switch = 1;
        // With the same value in the whole table, interpolation returns that value whatever the
        // encoder position.
        cal.channels[p.channel].reflectivity_encoder_cor_pars.fill(c.factor);
      }
    });
    // The tolerance is relative to the ratio, because the expected values run from 0.2 to 20.
    EXPECT_NEAR(corrected / uncorrected, c.ratio, 1e-4 * c.ratio) << c.what;
  }
}

// Any non-zero encoder direction turns the primary mirror angle around, not
// only the value 1.
TEST(ZenthCalculation, EveryNonZeroEncoderDirectionTurnsTheAngle) {
  // The same raw point is used for all directions, so a difference can come from the direction
  // field alone.
  const CalRawPoint p = raw(131072, 1000, 9000, 2, 0, 0, 3, 25);
  const auto point_for = [&](std::uint8_t direction) {
    auto record = testing::zenth_from_text(testing::zenth_fixture());
    record->primary_encoder_direction = direction;
    CalPoint out;
    zenth::calibrate(*record, p, out);
    return out;
  };
  const CalPoint turned = point_for(1);
  // If the direction had no effect on this point, the comparisons below would pass for any
  // implementation.
  ASSERT_FALSE(same_bits(turned, point_for(0)));
  // 255 is the largest value the field can hold. The braces print the direction as a number, since
  // a std::uint8_t would be written as a character.
  for (const std::uint8_t direction : {2, 7, 255}) EXPECT_TRUE(same_bits(point_for(direction), turned)) << int{direction};
}

}  // namespace
}  // namespace orvane::calibration
