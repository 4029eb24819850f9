// The Zenth file reader on arbitrary text, and both calculations with every
// record it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvane/calibration/zenth/calculation.hpp"
#include "orvane/calibration/zenth/image_angle.hpp"
#include "orvane/calibration/zenth/zenth_calibration_json.hpp"
#include "probe_points.hpp"

// Input bytes are parsed as text, and an accepted record is run through both calculations over a
// fixed set of points; no result is compared.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::calibration;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = zenth::ZenthCalibrationJson::from_json(text);
  if (!parsed) {
    (void)orvane::report(parsed.error());
    return 0;
  }
  // Built once, on the first accepted input, and reused by later ones.
  static const auto points = fuzzing::probe_points();
  // Consumes the parsed value, which must not be used afterwards.
  const auto record = std::move(*parsed).into_calibration();
  for (const CalRawPoint& p : points) {
    CalPoint out;
    zenth::calibrate(*record, p, out);
    zenth::raw_to_image_angle(*record, p, out);
  }
  return 0;
}
