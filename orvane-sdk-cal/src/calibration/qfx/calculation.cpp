/*
 * Turns raw points (encoder pair, range, intensity, temperature) into Cartesian points with a
 * reflectivity. The single-point overload does the work in a fixed order: image coordinates ux and
 * uz, thermal drift on ux, distance, reflectivity, then projection along the ray. It reports
 * failure through the INVALID flag, either on a zeroed point or on one placed at a substitute
 * distance. The span overload checks the sizes and loops over it, and the vector overload
 * allocates the output first.
 */
#include "orvane/calibration/qfx/calculation.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace orvane::calibration::qfx {

namespace {

constexpr double ENCODER_UNIT = 0.0009765625;  // 1/1024
constexpr double TABLE_SCALE = 0.001953125;    // 1/512
constexpr double BEZIER_LIMIT = 2.0;
constexpr double TEMPERATURE_FLOOR = 1e-08;
// Used when the range gives no usable distance: the point is flagged INVALID but still lies on its
// ray, 100 from the lens centre.
constexpr double INVALID_RANGE_DISTANCE = 100.0;
constexpr double MINIMUM_DISTANCE = 0.05;
constexpr double SHORT_RANGE_LIMIT = 5.5;
constexpr double SHORT_RANGE_OFFSET = 0.5;
constexpr double THERMAL_FLOOR = 0.1;
// The radial loop reads index order + 1, so an order of slots - 2 reaches exactly the last slot.
constexpr std::size_t MAX_LENS_ORDER = LENS_DISTORTION_PAR_SLOTS - 2;
constexpr std::size_t TX_SLOTS = 32;
constexpr std::size_t THERMAL_TX_LIMIT = 19;

// The built-in thermal drift of the horizontal image coordinate, for the
// models 22, 24 and 28; one row per four lasers: threshold, then (c1, c2, c0)
// below it and (c1, c2, c0) at or above it.
constexpr double TEMPERATURE_TABLE[16][7] = {
    {-11.9669, 3.45497e-06, -2.41602e-07, 0.000729035, -2.63976e-05, 5.97479e-07, 0.000254198},
    {-9.06407, 4.71804e-05, 1.28583e-06, 0.000810267, -1.97656e-05, 4.05291e-07, 0.000228207},
    {-7.34074, 8.72507e-06, 1.80996e-07, 0.000344373, -1.25573e-05, 2.46003e-07, 0.000155317},
    {-7.01059, 1.41002e-06, 3.4895e-09, 0.000126906, -5.03146e-06, 9.72019e-08, 6.35278e-05},
    {-7.35996, -8.91154e-06, -2.99364e-07, -9.79175e-05, 2.22099e-06, -3.83654e-08, -3.21008e-05},
    {-5.69194, -1.53591e-05, -4.97962e-07, -0.000290745, 9.96439e-06, -1.757e-07, -0.000140802},
    {-5.60838, -1.67652e-05, -4.90999e-07, -0.000470264, 1.82133e-05, -3.23023e-07, -0.000255567},
    {-6.24982, -3.30445e-05, -9.97104e-07, -0.000765342, 2.65171e-05, -4.85657e-07, -0.000358422},
    {-5.24475, 1.85715e-05, 6.05264e-07, 0.000653336, -2.6362e-05, 4.77282e-07, 0.000361794},
    {-4.54922, 2.9118e-05, 8.94147e-07, 0.000526043, -1.77476e-05, 3.14459e-07, 0.000249414},
    {-5.60311, 6.83347e-06, 1.86862e-07, 0.000243491, -9.05452e-06, 1.65785e-07, 0.000122429},
    {-9.50594, 3.36345e-05, 1.07438e-06, 0.000289068, -1.52025e-06, 2.96427e-08, 1.89054e-05},
    {-5.84689, -8.59718e-06, -2.62755e-07, -0.000170928, 6.09811e-06, -1.08156e-07, -8.56028e-05},
    {-6.27219, -1.49792e-05, -4.07893e-07, -0.000378827, 1.35682e-05, -2.50803e-07, -0.000181323},
    {-6.95118, -2.31135e-05, -6.46858e-07, -0.000609671, 2.11168e-05, -4.00229e-07, -0.000273185},
    {-9.62736, -6.53791e-05, -1.68515e-06, -0.00118602, 2.90664e-05, -6.09251e-07, -0.00032367},
};
// Four neighbouring lasers share a row, so 16 rows cover 64 lasers; laser 7 uses row 1.
constexpr std::size_t TEMPERATURE_TABLE_LASERS = 4 * std::size(TEMPERATURE_TABLE);

constexpr std::uint16_t INVALID = point_flag::INVALID;

// Divides in place; a zero or non-finite divisor leaves no meaningful
// reflectivity, which the caller then reports as 0.
bool divide(double& value, double divisor) noexcept {
  if (divisor == 0.0 || !std::isfinite(divisor)) return false;
  value = value / divisor;
  return true;
}

// The reflectivity of a point with a positive raw range, tx index k (1..31)
// and reflectivity scale sigma; D2 is its calibrated distance (at least 0.05).
double reflectivity(const Calibration& cal, const LaserCalibration& laser, std::size_t k, double sigma, double a,
                    double b, double intensity, double temperature, double d2) noexcept {
  double value = intensity;
  const double T = temperature;
  const auto& thermal = laser.reflectivity_thermal_cor_pars;
  // In this mode a tx index above 19 keeps its intensity without thermal scaling.
  if (cal.reflectivity_thermal_cor_switch == 1 && k <= THERMAL_TX_LIMIT) {
    const double theta = thermal[6 * k];
    const double beta = thermal[6 * k + 1];
    const double gamma = thermal[6 * k + 2];
    // Flat at beta above theta, linear below it. With theta 10, beta 1, gamma 0.02 and T 0, g is 1
    // - 10 * 0.02 = 0.8, and the intensity is divided by 0.8.
    double g = T > theta ? beta : beta + (T - theta) * gamma;
    g = g > THERMAL_FLOOR ? g : THERMAL_FLOOR;  // NaN counts as the floor
    if (!divide(value, g)) return 0.0;
  }
  if (cal.reflectivity_thermal_cor_switch == 2) {
    const double* q = &thermal[6 * k];
    // Unlike mode 1, this mode multiplies. Above q[0] the factor is the constant q[1]; otherwise
    // it is a cubic whose argument is 0 at T = -64 and 0.25 at T = 64.
    const double g = q[0] < T ? q[1] : bernstein_3rd(q[2], q[3], q[4], q[5], (64.0 + T) * TABLE_SCALE);
    value = value * g;
  }
  if (cal.reflectivity_encoder_cor_switch == 1) {
    const auto& e = laser.reflectivity_encoder_cor_pars;
    const double wx = (a / 1024.0 + e[0] * b / 1024.0) * 0.5;
    const double wz = (b / 1024.0 + e[1] * a / 1024.0) * 0.5;
    const double g = 2.0 * bernstein_3rd(e[2], e[3], e[4], e[5], wx) * bernstein_3rd(e[6], e[7], e[8], e[9], wz);
    if (!divide(value, g)) return 0.0;
  }
  if (d2 < SHORT_RANGE_LIMIT) {
    const auto& s = laser.reflectivity_short_range_cor_pars;
    // Falls with the square of the distance: 0.5 at d2 = 1, 0.125 at d2 = 2.
    const double x = 1.0 / (2.0 * (d2 * d2));
    switch (cal.reflectivity_short_range_cor_switch) {
      case 1: value = value * (std::pow(s[0] / d2, s[1]) + 1.0) * s[2]; break;
      case 2: value = value * 256.0 * bernstein_3rd(s[0], s[1], s[2], s[3], x); break;
      case 3:
        value = value * 64.0 * bernstein_3rd(s[0], s[1], s[2], s[3], x) * bernstein_3rd(s[4], s[5], s[6], s[7], x);
        break;
      default: break;
    }
  }
  // Mode 1 corrects far points too, by lengthening the distance before it is squared: 6 becomes
  // 6.5, a factor of 42.25 instead of 36. d2 is a local copy, so the point's position is not
  // affected.
  if (cal.reflectivity_short_range_cor_switch == 1 && d2 >= SHORT_RANGE_LIMIT) d2 = d2 + SHORT_RANGE_OFFSET;
  double r = value * d2 * d2;
  // Beyond the float range (or not a number) it would be stored as no real value.
  if (!divide(r, sigma) || !(std::abs(r) <= std::numeric_limits<float>::max())) return 0.0;
  return r;
}

}  // namespace

// Evaluates a cubic in Bernstein form with x mapped from [-1, 1] to t in [0, 1]. x = -1 gives c0,
// x = 1 gives c3 and x = 0 gives (c0 + 3 c1 + 3 c2 + c3) / 8. There is no clamping, so an x
// outside that interval extrapolates.
double bernstein_3rd(double c0, double c1, double c2, double c3, double x) noexcept {
  const double t = (x + 1.0) * 0.5;
  const double s = (1.0 - x) * 0.5;
  return c3 * (t * t * t) + (3.0 * c2 * s * (t * t) + (3.0 * c1 * (s * s) * t + c0 * (s * s * s)));
}

void calibrate(const Calibration& cal, const CalRawPoint& raw, CalPoint& out) noexcept {
  out.passthrough = raw.passthrough;
  out.channel = raw.channel;
  out.temperature = raw.temperature;
  std::uint16_t flags = raw.flags;
  const std::size_t c = raw.channel;
  const std::size_t k = raw.tx_index;

  // Zeroed form: at the ray's origin when the lens is known, else at zero.
  const std::array<double, 3>* origin = nullptr;
  // Captures by reference, so it sees origin and flags as they stand at the call; flags already
  // set on the raw point are kept.
  auto zeroed = [&] {
    out.x = out.y = out.z = 0.0F;
    out.reflectivity = 0.0F;
    out.origin_x = origin ? static_cast<float>((*origin)[0]) : 0.0F;
    out.origin_y = origin ? static_cast<float>((*origin)[1]) : 0.0F;
    out.origin_z = origin ? static_cast<float>((*origin)[2]) : 0.0F;
    out.flags = flags | INVALID;
  };

  // Laser, lens and tx index come from the packet and the file: never trusted.
  if (c >= LASER_SLOTS) return zeroed();
  const LaserCalibration& laser = cal.laser_calibrations[c];
  if (laser.lens_id >= LENS_SLOTS) return zeroed();
  const std::array<double, 3>& o = cal.optical_centers[laser.lens_id];
  origin = &o;
  // Must come before k indexes the distance corrections and reflectivity scales. Coming after
  // origin is set, it lets the rejected point keep its lens centre.
  if (k >= TX_SLOTS) return zeroed();

  const double a = raw.encoder_a;
  const double b = raw.encoder_b;
  const double r = raw.range;
  const double T = raw.temperature;

  // 1. Image coordinates.
  double ux = 0;
  double uz = 0;
  // Mode 2 uses the laser's own polynomials and bypasses the shared lens model, with its order and
  // model checks.
  if (cal.lens_distortion_fine_tuning_switch == 2) {
    const auto& p = laser.lens_distortion_pars;
    const double as = a * ENCODER_UNIT;
    const double bs = b * ENCODER_UNIT;
    double wx = (as + p[0] * bs) * 0.5;
    double wz = (bs + p[1] * as) * 0.5;
    // Dividing by twice the coefficient sum normalises the curve: four equal coefficients give 1/8
    // whatever wx is.
    const double vx = bernstein_3rd(p[2], p[3], p[4], p[5], wx) / (2.0 * (p[2] + p[3] + p[4] + p[5]));
    const double vz = bernstein_3rd(p[6], p[7], p[8], p[9], wz) / (2.0 * (p[6] + p[7] + p[8] + p[9]));
    if (std::abs(vx) > BEZIER_LIMIT || std::abs(vz) > BEZIER_LIMIT) return zeroed();  // BezierOverflow
    wx = (vx + p[10] * vz) * 0.5;
    wz = (vz + p[11] * vx) * 0.5;
    ux = 2.0 * bernstein_3rd(p[12], p[13], p[14], p[15], wx);
    uz = 2.0 * bernstein_3rd(p[16], p[17], p[18], p[19], wz);
  } else {
    const std::size_t order = cal.lens_distortion_order[0];
    if (order > MAX_LENS_ORDER) return zeroed();
    const auto& d = cal.lens_distortion_pars;
    // The centre d[0], d[1] is subtracted here and added back below, so the radial factor acts on
    // the offset from that centre.
    const double jx =
        (laser.encoder_scale * (cal.image_scale_x * (a + cal.shear_zx * b)) - laser.scaled_image_offset_x) /
            cal.focal_length -
        d[0];
    const double jz =
        (laser.encoder_scale * (cal.image_scale_z * (b + cal.shear_xz * a)) - laser.scaled_image_offset_z) /
            cal.focal_length -
        d[1];
    const double rho = jx * jx + jz * jz;
    double f = 1.0;
    double power = 1.0;
    // Builds f = 1 + d[2] * rho + d[3] * rho^2 and so on. With order 2, rho 0.5, d[2] 0.1 and d[3]
    // 0.04, f is 1 + 0.05 + 0.01 = 1.06.
    for (std::size_t i = 1; i <= order; ++i) {
      power = power * rho;
      f = f + d[i + 1] * power;
    }
    if (cal.lens_distortion_model == 1) {
      ux = d[0] + jx * f;
      uz = d[1] + jz * f;
    } else if (cal.lens_distortion_model == 3) {
      ux = d[0] + jx / f;
      uz = d[1] + jz / f;
    } else {
      return zeroed();  // UnsupportedLensDistortionModel
    }
    if (cal.lens_distortion_fine_tuning_switch == 1) {
      const auto& F = laser.fine_tuning_pars;
      // Both results need the old ux and uz, hence the temporaries. The point (F[0], F[1]) maps to
      // itself; offsets from it are stretched and sheared.
      const double ux1 = ((1.0 + F[2]) * (ux - F[0]) + F[0]) + F[4] * (uz - F[1]);
      const double uz1 = (1.0 + F[3]) * (uz - F[1]) + (F[1] + F[5] * (ux - F[0]));
      ux = ux1;
      uz = uz1;
    }
  }

  // 2. Built-in thermal drift; a NaN temperature passes the floor test. The
  // table has rows for lasers 0 to 63 only: the others keep their point
  // without this correction.
  if ((cal.model == 22 || cal.model == 24 || cal.model == 28) && !(T < TEMPERATURE_FLOOR) &&
      c < TEMPERATURE_TABLE_LASERS) {
    const double* row = TEMPERATURE_TABLE[c / 4];
    const double* coef = T < row[0] ? row + 1 : row + 4;  // (c1, c2, c0)
    // For laser 0 at T = 20 the second triple applies: 0.000254198 - 0.000527952 + 0.000238992 is
    // about -0.0000348, so ux moves by about -0.00007.
    ux = ux + 2.0 * ((coef[0] * T + coef[2]) + coef[1] * T * T);
  }

  // 3. Distance; a NaN range counts as positive.
  const bool range_positive = !(r <= 0.0);
  double distance = INVALID_RANGE_DISTANCE;
  double d2 = 0.0;
  if (!range_positive) {
    flags |= INVALID;
  } else {
    // Offsets are removed in raw units, before scaling. A range of 1000 with offset 20, correction
    // 5, scale 0.01 and focal length 0.03 gives 975 * 0.01 - 0.03 = 9.72.
    d2 = (r - laser.distance_offset - laser.distance_corrections[k]) * cal.distance_scale - cal.focal_length;
    if (d2 < MINIMUM_DISTANCE) {
      flags |= INVALID;
    } else {
      distance = d2;
    }
  }

  // 4. Reflectivity.
  double refl = 0.0;
  // Tx index 0 skips the scale check as well, so such a point keeps its position and reports
  // reflectivity 0.
  if (k != 0) {
    const double sigma = laser.reflectivity_scales[k];
    // Tested even when the distance is already invalid, so a bad scale zeroes the whole point.
    if (sigma <= 0.0) return zeroed();  // InvalidReflectivityScale
    // A non-positive raw or calibrated distance leaves 0 (flag set above).
    if (range_positive && !(d2 < MINIMUM_DISTANCE)) {
      refl = reflectivity(cal, laser, k, sigma, a, b, raw.intensity, T, d2);
    }
  }

  // 5. Position along the ray through the lens centre.
  const double n = std::sqrt(ux * ux + uz * uz + 1.0);
  const double dn = distance / n;
  out.x = static_cast<float>(o[0] - ux * dn);
  out.y = static_cast<float>(o[1] + dn);
  out.z = static_cast<float>(o[2] - uz * dn);
  out.reflectivity = static_cast<float>(refl);
  out.origin_x = static_cast<float>(o[0]);
  out.origin_y = static_cast<float>(o[1]);
  out.origin_z = static_cast<float>(o[2]);
  out.flags = flags;
}

void calibrate(const Calibration& calibration, std::span<const CalRawPoint> raw, std::span<CalPoint> out) {
  // Checked before the loop, so a size mismatch throws with the output untouched.
  if (raw.size() != out.size()) throw std::invalid_argument("calibrate: input and output sizes differ");
  // A rejected point is flagged in place, not dropped, so out[i] still belongs to raw[i].
  for (std::size_t i = 0; i < raw.size(); ++i) calibrate(calibration, raw[i], out[i]);
}

std::vector<CalPoint> calibrate(const Calibration& calibration, std::span<const CalRawPoint> raw) {
  std::vector<CalPoint> out(raw.size());
  calibrate(calibration, raw, std::span<CalPoint>(out));
  return out;
}

}  // namespace orvane::calibration::qfx
