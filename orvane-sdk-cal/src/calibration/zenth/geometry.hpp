// The measuring ray of a Zenth raw point, traced over the secondary and the
// primary mirror; shared by the point calibration and the image angles.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "orvane/calibration/cal_point.hpp"
#include "orvane/calibration/zenth/zenth_calibration.hpp"

namespace orvane::calibration::zenth::detail {

inline constexpr double REFLECTION_THRESHOLD = -1e-08;
inline constexpr double FORWARD_THRESHOLD = 1e-08;
inline constexpr double RIGHT_ANGLE = 1.5707963267948966;

struct Vec3 {
  double x;
  double y;
  double z;
};

inline Vec3 widen(const std::array<float, 3>& v) noexcept { return {v[0], v[1], v[2]}; }
inline double dot(const Vec3& a, const Vec3& b) noexcept { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 minus(const Vec3& a, const Vec3& b) noexcept { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
/// a + t·b
inline Vec3 along(const Vec3& a, double t, const Vec3& b) noexcept { return {a.x + t * b.x, a.y + t * b.y, a.z + t * b.z}; }
/// w − 2·δ·n: the direction w reflected on a mirror with unit normal n, δ = w·n.
inline Vec3 reflect(const Vec3& w, double delta, const Vec3& n) noexcept {
  const double f = 2.0 * delta;
  return {w.x - f * n.x, w.y - f * n.y, w.z - f * n.z};
}

/// Sines and cosines of mirror angles, reused while a batch keeps the same
/// encoder values (a Zenth packet shares one primary encoder value) and per
/// mirror for the fixed tilts. The reused values are the very ones a fresh
/// computation gives.
struct TrigCache {
  struct SinCos {
    double sin = 0, cos = 0;
  };
  struct Keyed {
    bool valid = false;
    std::uint32_t key = 0;
    double angle = 0;
    SinCos value;
  };
  std::array<bool, SECONDARY_MIRROR_SLOTS> phi_s_valid{};
  std::array<SinCos, SECONDARY_MIRROR_SLOTS> phi_s{};
  std::array<Keyed, SECONDARY_MIRROR_SLOTS> theta_s{};  // by b
  std::array<bool, 2> phi_p_valid{};
  std::array<SinCos, 2> phi_p{};
  std::array<Keyed, 2> theta_p{};                                 // by a
  std::array<std::array<Keyed, SECONDARY_MIRROR_SLOTS>, 2> theta_p1{};  // by a
};

inline TrigCache::SinCos sin_cos(double angle) noexcept { return {std::sin(angle), std::cos(angle)}; }

enum class Trace : std::uint8_t { Ok, InvalidRay, OutOfRange };

struct Ray {
  const ZenthChannel* channel;
  const ZenthMirror* secondary;
  const ZenthMirror* primary;
  Vec3 w0, w1, w2;  ///< beam direction, after the secondary and after the primary mirror
  Vec3 n_s, n_p;    ///< mirror normals
  double delta_s, delta_p;
  double sin_theta_p, cos_theta_p;  ///< of θP, which turns the primary mirror's position
};

inline Trace trace(const ZenthCalibration& cal, const CalRawPoint& raw, TrigCache& cache, Ray& ray) noexcept {
  if (raw.channel >= CHANNEL_SLOTS) return Trace::OutOfRange;
  const ZenthChannel& ch = cal.channels[raw.channel];
  const std::uint8_t j = ch.secondary_mirror_id;
  if (j >= SECONDARY_MIRROR_SLOTS) return Trace::OutOfRange;
  const ZenthMirror& s = cal.secondary_mirrors[j];
  ray.channel = &ch;
  ray.secondary = &s;

  // Secondary mirror.
  const double b = raw.encoder_b;
  const std::uint32_t b_bits = std::bit_cast<std::uint32_t>(raw.encoder_b);
  if (!cache.phi_s_valid[j]) {
    cache.phi_s[j] = sin_cos(s.orientation[1]);
    cache.phi_s_valid[j] = true;
  }
  TrigCache::Keyed& theta_s = cache.theta_s[j];
  if (!theta_s.valid || theta_s.key != b_bits) {
    theta_s.value = sin_cos((b - s.encoder_offset) * static_cast<double>(s.encoder_scale) + s.orientation[0]);
    theta_s.key = b_bits;
    theta_s.valid = true;
  }
  const TrigCache::SinCos& ts = theta_s.value;
  const TrigCache::SinCos& ps = cache.phi_s[j];
  ray.n_s = {ts.sin * ps.cos, ts.sin * ps.sin, ts.cos};
  ray.w0 = widen(ch.orientation);
  ray.delta_s = dot(ray.w0, ray.n_s);
  if (ray.delta_s > REFLECTION_THRESHOLD) return Trace::InvalidRay;
  ray.w1 = reflect(ray.w0, ray.delta_s, ray.n_s);

  // Primary mirror: mirror 1 for flag 0x4 in mode 0.
  const std::uint8_t m = (cal.primary_mirror_mode == 0 && (raw.flags & point_flag::PRIMARY_MIRROR) != 0) ? 1 : 0;
  const ZenthMirror& p = cal.primary_mirrors[m];
  ray.primary = &p;
  if (!cache.phi_p_valid[m]) {
    cache.phi_p[m] = sin_cos(p.orientation[0]);
    cache.phi_p_valid[m] = true;
  }
  const std::uint32_t a_bits = std::bit_cast<std::uint32_t>(raw.encoder_a);
  TrigCache::Keyed& theta_p = cache.theta_p[m];
  if (!theta_p.valid || theta_p.key != a_bits) {
    const double a = raw.encoder_a;
    // A zero modulus gives NaN here: the ray, point and image angles come out
    // as NaN (the point also flagged), never as plausible values.
    const double e = std::fmod(a, static_cast<double>(cal.primary_encoder_modulus));
    double angle = (e - p.encoder_offset) * static_cast<double>(p.encoder_scale);
    if (cal.primary_encoder_direction != 0) angle = RIGHT_ANGLE - angle;
    theta_p.angle = angle;
    theta_p.value = sin_cos(angle);
    theta_p.key = a_bits;
    theta_p.valid = true;
  }
  TrigCache::Keyed& theta_p1 = cache.theta_p1[m][j];
  if (!theta_p1.valid || theta_p1.key != a_bits) {
    theta_p1.value = sin_cos((static_cast<double>(p.phi_offsets[j]) + p.orientation[1]) + theta_p.angle);
    theta_p1.key = a_bits;
    theta_p1.valid = true;
  }
  ray.sin_theta_p = theta_p.value.sin;
  ray.cos_theta_p = theta_p.value.cos;
  const TrigCache::SinCos& pp = cache.phi_p[m];
  const TrigCache::SinCos& tp1 = theta_p1.value;
  ray.n_p = {pp.sin * tp1.cos, pp.sin * tp1.sin, pp.cos};
  ray.delta_p = dot(ray.w1, ray.n_p);
  if (ray.delta_p > REFLECTION_THRESHOLD) return Trace::InvalidRay;
  ray.w2 = reflect(ray.w1, ray.delta_p, ray.n_p);
  if (ray.w2.y < FORWARD_THRESHOLD) return Trace::InvalidRay;
  return Trace::Ok;
}

/// Where the ray leaves the primary mirror.
inline Vec3 ray_origin(const Ray& ray) noexcept {
  const Vec3 c = widen(ray.channel->position);
  const double t_s = dot(ray.n_s, minus(widen(ray.secondary->position), c)) / ray.delta_s;
  const Vec3 q1 = along(c, t_s, ray.w0);
  // The primary mirror's position turns with θP about the z axis.
  const Vec3 p = widen(ray.primary->position);
  const Vec3 m = {p.x * ray.cos_theta_p - p.y * ray.sin_theta_p, p.y * ray.cos_theta_p + p.x * ray.sin_theta_p, p.z};
  const double t_p = dot(ray.n_p, minus(m, q1)) / ray.delta_p;
  return along(q1, t_p, ray.w1);
}

}  // namespace orvane::calibration::zenth::detail
