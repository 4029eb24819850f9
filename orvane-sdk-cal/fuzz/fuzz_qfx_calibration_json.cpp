// The qfx file reader on arbitrary text, and the point calibration with every
// record it accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvane/calibration/qfx/calculation.hpp"
#include "orvane/calibration/qfx/calibration.hpp"
#include "probe_points.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::calibration;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qfx::CalibrationJson::from_json(text);
  if (!parsed) {
    (void)orvane::report(parsed.error());
    return 0;
  }
  static const auto points = fuzzing::probe_points();
  const auto record = qfx::Calibration::from_json(*parsed);
  for (const CalRawPoint& p : points) {
    CalPoint out;
    qfx::calibrate(*record, p, out);
  }
  return 0;
}
