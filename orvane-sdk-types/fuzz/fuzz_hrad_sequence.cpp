// HRAD and HLZ4 packets in sequence through one set assembler. The input is a
// series of records: a control byte, a 16-bit length, then the packet bytes.
// Control bits pick the sensor, the intensity mode, a transmitter map, and
// whether the packet is sent as LZ4-compressed HLZ4.
#include <lz4.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include <orvane/packet/hrad.hpp>

using namespace orvane::packet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HradAssembler assembler;
  hrad::Config plain;
  hrad::Config x3;
  x3.intensity_mode = zenth::IntensityMode::AmbientX3;
  x3.rx_to_tx_map = std::vector<std::uint16_t>(1200, 39);
  std::vector<std::uint8_t> packed;

  std::size_t at = 0;
  std::int64_t receive_time = 0;
  while (at + 3 <= size) {
    const std::uint8_t control = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    std::span<const std::uint8_t> packet(data + at + 3, length);
    at += 3 + length;

    if (control & 0x04) {
      // Wrap the bytes the way a sensor does, announcing the true length.
      packed.assign(6 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(length))), 0);
      const int n = LZ4_compress_default(reinterpret_cast<const char*>(packet.data()),
                                         reinterpret_cast<char*>(packed.data() + 6), static_cast<int>(length),
                                         static_cast<int>(packed.size() - 6));
      if (n <= 0) continue;
      packed.resize(6 + static_cast<std::size_t>(n));
      packed[0] = 'H', packed[1] = 'L', packed[2] = 'Z', packed[3] = '4';
      packed[4] = static_cast<std::uint8_t>(length), packed[5] = static_cast<std::uint8_t>(length >> 8);
      packet = packed;
    }
    const PacketOrigin origin{control & 0x01u, ++receive_time};
    const hrad::Config* settings = (control & 0x02) ? &x3 : (control & 0x08) ? &plain : nullptr;
    auto result = assembler.push(packet, origin, settings);
    (void)assembler.take_gap();
    const auto discarded = assembler.take_discarded();
    if (discarded && result.ok()) throw std::logic_error("a set was discarded without an error");
    if (result.ok() && result.value().has_value()) {
      // At least the set size; more only where packets named channels beyond it.
      const auto& points = (*result.value())->points;
      if (points.size() < 520 || points.size() > 2 * 65535) throw std::logic_error("emitted set of unexpected size");
      // Every slot was filled, so each carries its own channel.
      for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].channel_id != (i & 0xFFFF)) throw std::logic_error("emitted set with an empty slot");
      }
    }
  }
  return 0;
}
