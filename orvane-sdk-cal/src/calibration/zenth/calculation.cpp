/*
 * Turns scaled raw points into Cartesian points with a reflectivity, an origin and flags. Each
 * point is traced over the two mirrors, its range is corrected to a distance, its reflectivity is
 * worked out from that distance, and the position is laid along the traced ray. A failure either
 * zeroes the point or keeps its direction with a substitute distance, and both set INVALID. The
 * batch calls share one trigonometry cache across their points, while the two raw_to_image
 * functions give distance or reflectivity alone, without tracing a ray.
 */
#include "orvane/calibration/zenth/calculation.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "geometry.hpp"
#include "orvane/calibration/saturate.hpp"

namespace orvane::calibration::zenth {

namespace {

using detail::Ray;
using detail::Trace;
using detail::TrigCache;
using detail::Vec3;

constexpr double TIME_OF_FLIGHT = 0.0009993081933333335;  // 299.792458 / 300000
// Offsets count thousandths of the distance unit: 250 takes off 0.25.
constexpr double OFFSET_DIVISOR = 1000.0;
constexpr double MINIMUM_DISTANCE = 0.05;
constexpr double SHORT_RANGE_LIMIT = 5.5;
constexpr double TABLE_LIMIT = 50.0;
// Limit on |x / y| of the outgoing ray, the tangent of about 65 degrees to either side of the y
// axis.
constexpr double HORIZONTAL_LIMIT = 2.1445;
constexpr std::int32_t ENCODER_STEP = 2048;
constexpr double ENCODER_STEP_UNIT = 0.00048828125;  // 1/2048
// The last usable step is 126 because the interpolation also reads the entry after it.
constexpr std::int32_t ENCODER_TABLE_LAST = 126;
constexpr double ENCODER_FACTOR_MIN = 0.2;
constexpr double ENCODER_FACTOR_MAX = 5.0;
constexpr double THERMAL_CEILING = 0.1;
constexpr std::size_t TX_SLOTS = 32;
constexpr std::size_t THERMAL_TX_LIMIT = 23;
constexpr std::uint16_t FULLY_CORRECTED_MODEL = 33;
constexpr std::uint16_t INVALID = point_flag::INVALID;

// In calibrate_one OutOfRange zeroes the point, while the two negative results keep it at
// invalid_distance with INVALID set.
enum class Distance : std::uint8_t { Ok, NegativeRaw, NegativeCalibrated, OutOfRange };

// The lower bound of max(x, lo), where a NaN gives lo; likewise the upper one.
inline double at_least(double x, double lo) noexcept { return x > lo ? x : lo; }
inline double at_most(double x, double hi) noexcept { return x < hi ? x : hi; }

// Divides in place; a zero or non-finite divisor leaves no meaningful
// reflectivity, which the caller then reports as 0.
inline bool divide(double& value, double divisor) noexcept {
  // The value is left untouched on failure. A NaN divisor also fails here, as it is not finite.
  if (divisor == 0.0 || !std::isfinite(divisor)) return false;
  value = value / divisor;
  return true;
}

// Example: r = 10000 with scale 1, offsets summing to 250 and focal length 0 gives 9.993 - 0.25 =
// 9.743. `d` is written only after the range and index tests; on NegativeCalibrated it holds the
// too-small result.
inline Distance distance(const ZenthCalibration& cal, std::size_t c, std::size_t q, std::uint16_t flags, double r,
                         double& d) noexcept {
  if (r <= 0.0) return Distance::NegativeRaw;
  std::size_t column = q;
  // Other models share a column between two neighbouring tx indices: 6 and 7 both use column 3, or
  // 19 with UPPER_COLUMNS set.
  if (cal.model != FULLY_CORRECTED_MODEL) column = q / 2 + ((flags & point_flag::UPPER_COLUMNS) != 0 ? 16 : 0);
  if (c >= CHANNEL_SLOTS || column >= DISTANCE_COLUMNS) return Distance::OutOfRange;
  // Two file values: their sum may leave 32 bits.
  const std::int64_t offset =
      std::int64_t{cal.channels[c].distance_offsets[column]} + std::int64_t{cal.global_distance_offset};
  d = r * static_cast<double>(cal.raw_distance_scale) * TIME_OF_FLIGHT - static_cast<double>(offset) / OFFSET_DIVISOR -
      cal.focal_length;
  if (d < MINIMUM_DISTANCE) return Distance::NegativeCalibrated;
  return Distance::Ok;
}

// Ok does not promise a non-zero value: a correction that cannot be divided out also ends as Ok
// with 0, and the point stays valid.
enum class Reflectivity : std::uint8_t { Ok, InvalidScale, DistanceFailed, OutOfRange };

// The reflectivity of model 33 for tx index k (1..31). `status` and `d2` are
// the point's distance: the calculation repeated here would take the same
// channel, column, flag 0x8 and range, and give the same result.
inline Reflectivity reflectivity(const ZenthCalibration& cal, const CalRawPoint& raw, Distance status, double d2,
                                 double& out) noexcept {
  const std::size_t c = raw.channel;
  const std::size_t k = raw.tx_index;
  const ZenthChannel& ch = cal.channels[c];
  const double sigma = ch.reflectivity_scales[k];
  // Tested before the distance status, so a non-positive scale zeroes the point even where a
  // failed distance alone would have kept it.
  if (sigma <= 0.0) return Reflectivity::InvalidScale;
  if (status == Distance::OutOfRange) return Reflectivity::OutOfRange;
  if (status != Distance::Ok) return Reflectivity::DistanceFailed;

  // The early Ok returns below rely on this 0; the real result is stored only at the very end.
  out = 0.0;
  double value = raw.intensity;
  if (cal.reflectivity_encoder_cor_switch == 1) {
    // The modulus is read as a signed 32-bit value, so 2^31 and more are
    // negative; the remainder truncates and keeps the encoder value's sign.
    // Computed wide: INT32_MIN % -1 would overflow. A zero modulus leaves
    // no remainder and skips the correction.
    const std::int64_t modulus = static_cast<std::int32_t>(cal.primary_encoder_modulus);
    if (modulus != 0) {
      const auto rem = static_cast<std::int32_t>(std::int64_t{saturate_cast<std::int32_t>(raw.encoder_a)} % modulus);
      // A remainder of 5000 gives step 2 and f = 904, so g lies 904/2048, about 0.44, of the way
      // from q[2] to q[3].
      const std::int32_t i = rem / ENCODER_STEP;
      if (i < 0 || i > ENCODER_TABLE_LAST) return Reflectivity::OutOfRange;
      const std::int32_t f = rem - i * ENCODER_STEP;
      const auto& q = ch.reflectivity_encoder_cor_pars;
      const auto u = static_cast<std::size_t>(i);
      double g = static_cast<double>(f) * (static_cast<double>(q[u + 1]) - q[u]) * ENCODER_STEP_UNIT + q[u];
      // The lower bound keeps the division below away from zero, and a NaN factor becomes 0.2.
      g = at_most(at_least(g, ENCODER_FACTOR_MIN), ENCODER_FACTOR_MAX);
      value = value / g;
    }
  }
  const double dp = d2 + cal.focal_length;  // without the focal-length term
  const auto& s = ch.reflectivity_short_range_cor_pars;
  if (cal.reflectivity_short_range_cor_switch == 1 && dp < SHORT_RANGE_LIMIT) {
    // A negative focal length can bring d' to 0.
    double y = 1.0;
    if (!divide(y, dp)) return Reflectivity::Ok;
    const double g = ((s[1] * y + s[0]) + s[2] * y * y) + s[3] * y * y * y;
    value = value * g;
  } else if (cal.reflectivity_short_range_cor_switch == 2 && dp < TABLE_LIMIT) {
    // Linear interpolation between whole distances: 7.25 takes a quarter of the way from s[7] to
    // s[8]. The limit of 50 keeps i at 49 or less, so s[50] is the last entry read.
    const auto i = saturate_cast<std::uint32_t>(std::floor(dp));
    const double g = (static_cast<double>(s[i + 1]) - s[i]) * (dp - i) + s[i];
    if (!divide(value, g)) return Reflectivity::Ok;
  }
  if (cal.reflectivity_thermal_cor_switch == 1 && k <= THERMAL_TX_LIMIT) {
    const std::size_t laser = cal.rx_to_tx_map[c];
    if (laser >= LASER_SLOTS) return Reflectivity::OutOfRange;
    const auto& pars = cal.lasers[laser].reflectivity_thermal_cor_pars[k];
    const double theta = pars[0];
    const double beta = pars[1];
    const double gamma = pars[2];
    const double T = raw.temperature;
    // Flat at beta above theta, linear below it: theta 40, beta 0.05, gamma 0.001 and T 20 give
    // 0.03. A NaN temperature is clamped to 0, which divide refuses, so the reflectivity is 0.
    double g = T > theta ? beta : beta + (T - theta) * gamma;
    g = at_most(at_least(g, 0.0), THERMAL_CEILING);
    if (!divide(value, g)) return Reflectivity::Ok;
  }
  double r = static_cast<double>(cal.raw_intensity_scale) * value * dp * dp;
  // Beyond the float range (or not a number) it would be stored as no real value.
  if (!divide(r, sigma) || !(std::abs(r) <= std::numeric_limits<float>::max())) return Reflectivity::Ok;
  out = r;
  return Reflectivity::Ok;
}

// The reflectivity of every model but 33: the scaled intensity, clamped.
inline double intensity_reflectivity(const ZenthCalibration& cal, const CalRawPoint& raw) noexcept {
  // With scale 1, an intensity of 500 gives 5 and 8000 gives 50. The ceiling is the same constant
  // that bounds the short-range table, so changing it alters both.
  return at_most(at_least(static_cast<double>(raw.intensity) * cal.raw_intensity_scale / 100.0, 0.0), TABLE_LIMIT);
}

// Starts again from the raw flags, so KEEP_VALID does not lift INVALID here. passthrough, channel
// and temperature are left as calibrate_one has already set them.
inline void zeroed(const CalRawPoint& raw, CalPoint& out) noexcept {
  out.x = out.y = out.z = 0.0F;
  out.reflectivity = 0.0F;
  out.origin_x = out.origin_y = out.origin_z = 0.0F;
  out.flags = raw.flags | INVALID;
}

inline void calibrate_one(const ZenthCalibration& cal, const CalRawPoint& raw, CalPoint& out, TrigCache& cache) noexcept {
  out.passthrough = raw.passthrough;
  out.channel = raw.channel;
  out.temperature = raw.temperature;
  std::uint16_t flags = raw.flags;

  Ray ray;
  // Success also proves that the channel is below CHANNEL_SLOTS, which the indexing by c further
  // down depends on.
  if (detail::trace(cal, raw, cache, ray) != Trace::Ok) return zeroed(raw, out);  // InvalidRay

  const std::size_t c = raw.channel;
  const std::size_t k = raw.tx_index;
  double d = 0;
  const Distance status = distance(cal, c, k, flags, raw.range, d);
  // Kept apart because d may be replaced by invalid_distance below, while the reflectivity must
  // use the distance actually measured.
  const double measured = d;
  switch (status) {
    case Distance::Ok: break;
    case Distance::OutOfRange: return zeroed(raw, out);
    case Distance::NegativeRaw:
    case Distance::NegativeCalibrated:
      d = cal.invalid_distance;
      flags |= INVALID;
      break;
  }
  const double horizontal = ray.w2.x / ray.w2.y;
  // Written as a negated test so that a NaN direction is flagged too.
  if (!(std::abs(horizontal) <= HORIZONTAL_LIMIT)) flags |= INVALID;
  if (cal.channel_mask[c] == 1) {
    d = cal.invalid_distance;
    flags |= INVALID;
  }

  double refl = 0.0;
  if (cal.model != FULLY_CORRECTED_MODEL) {
    refl = intensity_reflectivity(cal, raw);
  } else if (k != 0) {
    // Must precede the reflectivity call, which indexes the scales by k unchecked. Index 0 never
    // gets there and keeps reflectivity 0.
    if (k >= TX_SLOTS) return zeroed(raw, out);
    switch (reflectivity(cal, raw, status, measured, refl)) {
      case Reflectivity::Ok: break;
      case Reflectivity::InvalidScale:
      case Reflectivity::OutOfRange: return zeroed(raw, out);
      case Reflectivity::DistanceFailed:
        refl = 0.0;
        flags |= INVALID;
        break;
    }
  }

  const Vec3 origin = detail::ray_origin(ray);
  const Vec3 point = detail::along(origin, d, ray.w2);
  // Comes after all the tests, so KEEP_VALID clears INVALID whichever of them set it, or if it
  // came with the raw point.
  if ((flags & point_flag::KEEP_VALID) != 0) flags &= static_cast<std::uint16_t>(~INVALID);
  out.x = static_cast<float>(point.x);
  out.y = static_cast<float>(point.y);
  out.z = static_cast<float>(point.z);
  out.reflectivity = static_cast<float>(refl);
  out.origin_x = static_cast<float>(origin.x);
  out.origin_y = static_cast<float>(origin.y);
  out.origin_z = static_cast<float>(origin.z);
  out.flags = flags;
}

}  // namespace

Result<double, CalibrationError> raw_to_image_distance(const ZenthCalibration& calibration, std::uint16_t channel,
                                                       std::uint16_t column, std::uint16_t flags, double range) {
  double d = 0;
  switch (distance(calibration, channel, column, flags, range, d)) {
    case Distance::Ok: return d;
    case Distance::NegativeRaw: return err(CalibrationError::negative_raw_distance());
    case Distance::NegativeCalibrated: return err(CalibrationError::negative_calibrated_distance());
    case Distance::OutOfRange:
      if (channel >= CHANNEL_SLOTS) return err(CalibrationError::index_out_of_range("channel", channel));
      // Reports the column as the caller passed it, not the halved one used for the lookup.
      return err(CalibrationError::index_out_of_range("distance column", column));
  }
  return err(CalibrationError::index_out_of_range("distance column", column));
}

double raw_to_image_reflectivity(const ZenthCalibration& calibration, const CalRawPoint& raw) noexcept {
  if (calibration.model != FULLY_CORRECTED_MODEL) return intensity_reflectivity(calibration, raw);
  if (raw.tx_index == 0) return 0.0;
  // The channel is checked here because no trace has done so and reflectivity() indexes the
  // channel before it looks at the status.
  if (raw.tx_index >= TX_SLOTS || raw.channel >= CHANNEL_SLOTS) return 0.0;
  double d = 0;
  const Distance status = distance(calibration, raw.channel, raw.tx_index, raw.flags, raw.range, d);
  double refl = 0.0;
  if (reflectivity(calibration, raw, status, d, refl) != Reflectivity::Ok) return 0.0;
  return refl;
}

void calibrate(const ZenthCalibration& calibration, const CalRawPoint& raw, CalPoint& out) noexcept {
  TrigCache cache;
  calibrate_one(calibration, raw, out, cache);
}

// The cache is keyed by encoder values, not by calibration, so it must stay local to a call with
// one calibration. Sizes are compared before any point is written.
void calibrate(const ZenthCalibration& calibration, std::span<const CalRawPoint> raw, std::span<CalPoint> out) {
  if (raw.size() != out.size()) throw std::invalid_argument("calibrate: input and output sizes differ");
  TrigCache cache;
  for (std::size_t i = 0; i < raw.size(); ++i) calibrate_one(calibration, raw[i], out[i], cache);
}

std::vector<CalPoint> calibrate(const ZenthCalibration& calibration, std::span<const CalRawPoint> raw) {
  std::vector<CalPoint> out(raw.size());
  calibrate(calibration, raw, std::span<CalPoint>(out));
  return out;
}

}  // namespace orvane::calibration::zenth
