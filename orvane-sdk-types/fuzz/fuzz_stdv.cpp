// STDV packets through the layout dispatch and each of the three decoders,
// under settings chosen by the first input byte.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include <orvane/packet/stdv.hpp>
#include <orvane/packet/zenth.hpp>

using namespace orvane::packet;

namespace {
stdv::Config settings_from(std::uint8_t b) {
  stdv::Config c;
  // Zero leaves the mode at its default; 1 to 3 become the enum values 0 to 2.
  if (b & 0x03) c.intensity_mode = static_cast<zenth::IntensityMode>((b & 0x03) - 1);
  if (b & 0x0C) c.return_mode = static_cast<zenth::ReturnMode>(((b >> 2) & 0x03) - 1);
  // The top three bits give a power of two from 1 to 128: 0x70 gives 1 << 3 = 8. Bit 5 also
  // switches on the map below.
  if (b & 0x10) c.ghost_threshold = 1u << (b >> 5);
  // With bit 5 set, b is at least 32, so the map holds 128 to 1020 entries.
  if (b & 0x20) c.rx_to_tx_map = std::vector<std::uint16_t>(b * 4u, static_cast<std::uint16_t>(b));
  return c;
}

// Throws when a decoded batch falls outside lo to hi, both inclusive. A decoder's error passes,
// since arbitrary bytes may be refused.
template <class R>
void check_batch(const R& result, std::size_t lo, std::size_t hi) {
  if (result.ok() && (result.value()->points.size() < lo || result.value()->points.size() > hi)) {
    throw std::logic_error("batch of unexpected size");
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const stdv::Config settings = settings_from(data[0]);
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  SequenceTable sequences;
  const PacketOrigin origin{0x8000000000000000ull, 1};
  // The second round repeats the same bytes with the same sequence table, so the decoders also
  // meet a repeated packet.
  for (int round = 0; round < 2; ++round) {
    auto layout = stdv_layout(payload);
    if (layout.ok()) {
      switch (layout.value()) {
        case StdvLayout::Standard: check_batch(parse_stdv(payload, origin, sequences), 0, 65535); break;
        // The chosen settings reach only these dispatched calls; the direct calls below pass null.
        case StdvLayout::ZenthV7: check_batch(parse_zenth_v7(payload, origin, sequences, &settings), 520, 1560); break;
        case StdvLayout::ZenthV4: check_batch(parse_zenth_v4(payload, origin, sequences, &settings), 520, 520); break;
        case StdvLayout::Ignored: break;
      }
    }
    // Each decoder on its own, whatever the dispatch says.
    (void)parse_stdv(payload, origin, sequences);
    (void)parse_zenth_v7(payload, origin, sequences, nullptr);
    (void)parse_zenth_v4(payload, origin, sequences, nullptr);
    (void)sequences.take_gap();
  }
  return 0;
}
