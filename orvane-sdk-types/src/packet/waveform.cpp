#include <orvane/packet/waveform.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "le.hpp"

namespace orvane::packet {

namespace {
constexpr std::size_t ADCP_HEADER = 36;
constexpr std::size_t ADCS_HEADER = 46;
constexpr std::size_t NOISE_FIRST_BIN = 514;  // the last 128 bins
}  // namespace

Result<SharedWaveform, ParserError> parse_adcp(std::span<const std::uint8_t> p, PacketOrigin origin) {
  if (p.size() < ADCP_HEADER) return err(PacketError::Kind::InvalidHeaderLength);
  if (!le::has_signature(p, "ADCP")) return err(PacketError::Kind::UnexpectedSignature);
  auto w = std::make_shared<Waveform>();
  const std::uint16_t channel_word = le::u16(&p[32]);
  const std::uint32_t peak_word = le::u32(&p[28]);
  const std::uint32_t noise_word = le::u32(&p[20]);
  w->channel_id = channel_word & 0x3Fu;
  w->aux_index = (channel_word >> 6) & 0x1Fu;
  w->peak_position = peak_word >> 10;
  w->peak_value = peak_word & 0x3FFu;
  w->aux_value = (noise_word >> 16) & 0xFFu;
  // At most 65535 × 128 / 2304 = 3640, so the 16-bit field always holds it.
  const double noise = (static_cast<double>(noise_word & 0xFFFFu) * 128.0) / 48.0 / 48.0;
  w->noise = static_cast<std::uint16_t>(std::trunc(noise));
  w->aux_float = le::f32(&p[24]);
  w->header_u32_4 = le::u32(&p[4]);
  w->timestamp = le::u64(&p[8]);
  w->header_u16_16 = le::u16(&p[16]);
  std::memcpy(w->samples.data(), p.data() + ADCP_HEADER,
              std::min(p.size() - ADCP_HEADER, WAVEFORM_SAMPLES_SIZE));
  w->handle = origin.handle;
  w->receive_time = origin.receive_time;
  return SharedWaveform(std::move(w));
}

Result<SharedWaveform, ParserError> parse_adcs(std::span<const std::uint8_t> p, PacketOrigin origin) {
  if (p.size() < ADCS_HEADER) return err(PacketError::Kind::InvalidHeaderLength);
  if (!le::has_signature(p, "ADCS")) return err(PacketError::Kind::UnexpectedSignature);
  if (p.size() - ADCS_HEADER < 2 * ADCS_BINS) return err(PacketError::Kind::InvalidPayloadLength);

  std::array<std::uint16_t, ADCS_BINS> bins;
  for (std::size_t i = 0; i < ADCS_BINS; ++i) bins[i] = le::u16(&p[ADCS_HEADER + 2 * i]);

  auto w = std::make_shared<Waveform>();
  // The last bin holding the largest value is the peak: the largest value
  // first (a reduction the compiler vectorizes), then its last place.
  std::uint16_t value = 0;
  for (std::size_t i = 0; i < ADCS_BINS; ++i) value = std::max(value, bins[i]);
  std::size_t peak = ADCS_BINS - 1;
  while (bins[peak] != value) --peak;
  w->peak_position = static_cast<std::uint32_t>(peak);
  w->peak_value = value;

  // Mean and spread of the last 128 bins in integers. With the mean in units
  // of 1/128, every deviation is an integer below 2^23 in those units, every
  // square and every partial sum of squares an integer below 2^53 in units of
  // 1/128^2: the floating-point sums this stands for are exact, and the
  // integers give the same bits.
  static_assert(ADCS_BINS - NOISE_FIRST_BIN == 128);
  std::int64_t sum = 0;
  for (std::size_t i = NOISE_FIRST_BIN; i < ADCS_BINS; ++i) sum += bins[i];
  std::int64_t squares = 0;
  for (std::size_t i = NOISE_FIRST_BIN; i < ADCS_BINS; ++i) {
    const std::int64_t d = 128 * std::int64_t{bins[i]} - sum;
    squares += d * d;
  }
  const double noise = std::round(std::sqrt(static_cast<double>(squares) * (0.0078125 * 0.0078125) * 0.0078125));
  w->noise = static_cast<std::uint16_t>(std::clamp(noise, 0.0, 65535.0));

  w->channel_id = le::u16(&p[22]);
  w->aux_value = static_cast<std::uint16_t>(
      std::min<std::uint32_t>(std::uint32_t{le::u16(&p[30])} + le::u16(&p[32]), 65535u));
  w->aux_float = le::f32(&p[42]);
  std::memcpy(w->samples.data(), p.data() + ADCS_HEADER, 2 * ADCS_BINS);
  w->handle = origin.handle;
  w->receive_time = origin.receive_time;
  return SharedWaveform(std::move(w));
}

}  // namespace orvane::packet
