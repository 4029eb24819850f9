/*
 * Multiplies a raw point's two encoder values, range and intensity by their own scales as floats,
 * copies flags, channel and tx value unscaled, and sets passthrough to 0.
 */
#include "orvane/calibration/raw_point.hpp"

namespace orvane::calibration {

CalRawPoint to_cal_raw_point(const RawPoint& raw, float temperature, const RawScale& scale) noexcept {
  CalRawPoint p;
  p.passthrough = 0;
  p.encoder_a = static_cast<float>(raw.raw_x) * scale.first;
  p.encoder_b = static_cast<float>(raw.raw_z) * scale.second;
  p.range = static_cast<float>(raw.range) * scale.range;
  p.intensity = static_cast<float>(raw.intensity) * scale.intensity;
  p.flags = raw.flags;
  p.channel = raw.channel_id;
  p.tx_index = raw.tx_value;
  p.temperature = temperature;
  return p;
}

}  // namespace orvane::calibration
