// One HRAD or HLZ4 packet: the checked view, the decompression and the fill
// of a set, under settings chosen by the first input byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include <orvane/packet/hrad.hpp>

using namespace orvane::packet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte, and size - 1 would wrap around.
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  static std::vector<std::uint8_t> buffer(HLZ4_BUFFER_SIZE);

  std::span<const std::uint8_t> content = payload;
  // Two letters are enough to choose this path, so a payload whose signature is wrong after them
  // still reaches decompress_hlz4.
  if (payload.size() >= 4 && payload[0] == 'H' && payload[1] == 'L') {
    auto decompressed = decompress_hlz4(payload, buffer);
    if (!decompressed.ok()) return 0;
    content = decompressed.value();
  }
  auto view = parse_hrad(content);
  if (!view.ok()) return 0;
  if (view.value().points.size() != 8u * view.value().point_count) throw std::logic_error("points span");

  // The length follows the selector, from empty at 0 to 2040 entries at 255, so the map can end
  // before the packet's channels do.
  const std::vector<std::uint16_t> map(selector * 8u, static_cast<std::uint16_t>(selector));
  RawPointSet set;
  set.open(selector & 1 ? 1560 : 520);
  const std::size_t n = fill_raw_points(view.value(), set, selector & 2 ? &map : nullptr, std::uint16_t{selector});
  if (n != view.value().point_count) throw std::logic_error("count");
  const std::size_t base = selector & 1 ? 1560u : 520u;
  // A packet can grow the set past its opening size: first channel 500 with 40 points gives end
  // 540, so 520 slots become 540.
  const std::size_t end = std::size_t{view.value().first_channel} + view.value().point_count;
  if (set.size() != std::max(base, end) || set.filled() > set.size()) throw std::logic_error("set size");

  // The assembler gets the payload still compressed, as push takes both forms.
  HradAssembler assembler;
  (void)assembler.push(payload, PacketOrigin{1, 2}, nullptr);
  return 0;
}
