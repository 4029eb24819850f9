#include <orvane/packet/zenth.hpp>

#include "batch_pool.hpp"
#include "le.hpp"
#include "store.hpp"

namespace orvane::packet {

namespace {
constexpr std::size_t RECORDS = 72;
constexpr std::size_t RECORD_SIZE = 7;
}  // namespace

Result<SharedRawPoints, ParserError> parse_zenth_v7(std::span<const std::uint8_t> p, PacketOrigin origin,
                                                    SequenceTable& sequences, const stdv::Config* settings) {
  if (p.size() < 24) return err(PacketError::Kind::InvalidHeaderLength);
  if (!le::has_signature(p, "STDV")) return err(PacketError::Kind::UnexpectedSignature);
  if (p[4] != 3) return err(PacketError::Kind::UnexpectedHeaderVersion);
  if (p[16] != 7) return err(PacketError::Kind::UnexpectedPointVersion);
  if (p.size() - 24 < ZENTH_BODY_SIZE) return err(PacketError::Kind::InvalidPayloadLength);

  const std::int64_t timestamp = le::i64(&p[8]);
  const std::uint32_t sequence_id = le::u32(&p[20]);
  const std::uint16_t delta = sequences.advance(origin.handle, timestamp, sequence_id);

  using zenth::IntensityMode;
  const IntensityMode mode =
      settings && settings->intensity_mode ? *settings->intensity_mode : IntensityMode::Ambient;

  const std::int32_t raw_x = static_cast<std::int32_t>(le::u32(&p[64]) & 0xFFFFFu);
  const std::uint32_t parity = le::u32(&p[68]);
  std::uint16_t base = 0;
  if (parity >> 31) base |= flag::FRAME_PARITY;
  if ((parity >> 31) == ((parity >> 30) & 1u)) base |= flag::COLUMN;
  if (mode != IntensityMode::Tof) base |= flag::ALT_INTENSITY;

  // Return word bits 10, 11 and 12 give flags 0x0001, 0x0100 and 0x0002.
  std::uint16_t flags_of[8];
  for (unsigned b = 0; b < 8; ++b) {
    flags_of[b] = static_cast<std::uint16_t>(base | ((b & 1u) ? flag::RETURN_BIT0 : 0) |
                                             ((b & 2u) ? flag::RETURN_BIT8 : 0) | ((b & 4u) ? flag::RETURN_BIT1 : 0));
  }

  const bool x3 = mode == IntensityMode::AmbientX3;
  // Every byte of every point is written below.
  auto batch = pool::take_batch<RawPoints>(x3 ? 3 * ZENTH_CHANNELS : ZENTH_CHANNELS);
  RawPoint* out = batch->points.data();
  const std::uint8_t* rec = p.data() + RECORDS;
  // One loop per mode keeps the mode test out of the per-channel work.
  if (!x3) {
    const bool tof = mode == IntensityMode::Tof;
    for (std::size_t i = 0; i < ZENTH_CHANNELS; ++i, rec += RECORD_SIZE) {
      const std::uint16_t word = le::u16(rec + 2);
      const std::uint16_t intensity = tof ? static_cast<std::uint16_t>(word & 0x3FFu) : rec[4];
      store::raw_point(out[i], raw_x, 0, le::u16(rec), intensity, 0, flags_of[(word >> 10) & 7u],
                       static_cast<std::uint16_t>(i), 0);
    }
  } else {
    // Record i gives channels i, i + 520 and i + 1040, side by side.
    for (std::size_t i = 0; i < ZENTH_CHANNELS; ++i, rec += RECORD_SIZE) {
      const std::uint32_t range = le::u16(rec);
      const std::uint16_t flags = flags_of[(le::u16(rec + 2) >> 10) & 7u];
      for (std::size_t k = 0; k < 3; ++k) {
        store::raw_point(out[3 * i + k], raw_x, 0, range, rec[4 + k], 0, flags,
                         static_cast<std::uint16_t>(i + k * ZENTH_CHANNELS), 0);
      }
    }
  }
  out[0].relative_timestamp = delta;

  batch->handle = origin.handle;
  batch->timestamp = timestamp;
  batch->receive_time = origin.receive_time;
  batch->sequence_id = sequence_id;
  batch->has_sequence_id = true;
  return SharedRawPoints(std::move(batch));
}

}  // namespace orvane::packet
