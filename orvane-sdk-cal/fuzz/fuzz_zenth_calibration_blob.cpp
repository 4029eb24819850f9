// The binary image loader, and both calculations over images with arbitrary
// content. The input is taken as is (the loader must refuse it unless it has
// the exact size), then as a list of patches over a zero image: each patch is
// a 3-byte little-endian offset, a length byte and that many bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "orvane/calibration/zenth/calculation.hpp"
#include "orvane/calibration/zenth/image_angle.hpp"
#include "orvane/calibration/zenth/zenth_calibration.hpp"
#include "probe_points.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::calibration;
  using zenth::RECORD_SIZE;
  const auto input = std::as_bytes(std::span(data, size));
  auto direct = zenth::ZenthCalibration::from_blob(input);
  if (direct.ok() != (size == RECORD_SIZE)) throw std::logic_error("blob size check");

  // One record, zero outside this input's patches, which are cleared again
  // at the end: a fresh 2.6 MB record per input would cost more than the rest.
  static const std::unique_ptr<zenth::ZenthCalibration> record = [] {
    const std::vector<std::byte> zeros(RECORD_SIZE);
    auto built = zenth::ZenthCalibration::from_blob(zeros);
    if (!built.ok()) throw std::logic_error("exact size refused");
    return std::move(*built);
  }();
  auto* image = reinterpret_cast<unsigned char*>(record.get());
  std::vector<std::pair<std::size_t, std::size_t>> patches;
  for (std::size_t at = 0; at + 4 <= size;) {
    // Offsets reach the header, mirrors, first channels and the maps alike.
    const std::size_t offset = (data[at] | (data[at + 1] << 8) | (data[at + 2] << 16)) % RECORD_SIZE;
    const std::size_t length = std::min<std::size_t>(data[at + 3], size - at - 4);
    const std::size_t n = std::min(length, RECORD_SIZE - offset);
    std::memcpy(image + offset, data + at + 4, n);
    patches.emplace_back(offset, n);
    at += 4 + length;
  }

  static const auto points = fuzzing::probe_points();
  for (const CalRawPoint& p : points) {
    CalPoint out;
    zenth::calibrate(*record, p, out);
    zenth::raw_to_image_angle(*record, p, out);
    (void)zenth::raw_to_image_distance(*record, p.channel, p.tx_index, p.flags, p.range);
  }
  for (const auto& [offset, n] : patches) std::memset(image + offset, 0, n);
  return 0;
}
