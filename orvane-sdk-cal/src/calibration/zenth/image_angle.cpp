/*
 * Turns raw points into image-plane angles: a ray is traced through the calibration and its
 * direction is divided by its own y component, with no range involved. The single and the batch
 * call go through one helper, and the batch keeps one trig cache across its points.
 */
#include "orvane/calibration/zenth/image_angle.hpp"

#include <stdexcept>

#include "geometry.hpp"

namespace orvane::calibration::zenth {

namespace {

inline void image_angle_one(const ZenthCalibration& cal, const CalRawPoint& raw, CalPoint& out,
                            detail::TrigCache& cache) noexcept {
  detail::Ray ray;
  if (detail::trace(cal, raw, cache, ray) != detail::Trace::Ok) {
    out.x = out.y = 0.0F;
    out.origin_x = out.origin_y = out.origin_z = 0.0F;
    // The other fields of out, such as z and reflectivity, keep what the caller had in them.
    out.flags = raw.flags | point_flag::INVALID;
    return;
  }
  const detail::Vec3 origin = detail::ray_origin(ray);
  // These are slopes, not radians: a direction of (0.5, 1, -0.25) gives x = -0.5 and y = 0.25.
  out.x = static_cast<float>(-ray.w2.x / ray.w2.y);
  out.y = static_cast<float>(-ray.w2.z / ray.w2.y);
  out.origin_x = static_cast<float>(origin.x);
  out.origin_y = static_cast<float>(origin.y);
  out.origin_z = static_cast<float>(origin.z);
  out.flags = raw.flags;
}

}  // namespace

void raw_to_image_angle(const ZenthCalibration& calibration, const CalRawPoint& raw, CalPoint& out) noexcept {
  detail::TrigCache cache;
  image_angle_one(calibration, raw, out, cache);
}

void raw_to_image_angle(const ZenthCalibration& calibration, std::span<const CalRawPoint> raw, std::span<CalPoint> out) {
  if (raw.size() != out.size()) throw std::invalid_argument("raw_to_image_angle: input and output sizes differ");
  detail::TrigCache cache;
  for (std::size_t i = 0; i < raw.size(); ++i) image_angle_one(calibration, raw[i], out[i], cache);
}

}  // namespace orvane::calibration::zenth
