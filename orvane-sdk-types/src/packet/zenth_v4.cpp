#include <orvane/packet/zenth.hpp>

#include <limits>

#include "batch_pool.hpp"
#include "le.hpp"
#include "store.hpp"

namespace orvane::packet {

namespace {
constexpr std::size_t RECORD_SIZE = 7;
constexpr std::uint8_t WIDE_HEADER_FORM = 68;
constexpr std::size_t TRANSMITTERS = 40;
}  // namespace

Result<SharedRawPoints, ParserError> parse_zenth_v4(std::span<const std::uint8_t> p, PacketOrigin origin,
                                                    SequenceTable& sequences, const stdv::Config* settings) {
  if (p.size() < 24) return err(PacketError::Kind::InvalidHeaderLength);
  if (!le::has_signature(p, "STDV")) return err(PacketError::Kind::UnexpectedSignature);
  if (p[4] != 3) return err(PacketError::Kind::UnexpectedHeaderVersion);
  if (p[16] != 4) return err(PacketError::Kind::UnexpectedPointVersion);
  const std::size_t body_offset = p[5] == WIDE_HEADER_FORM ? 28 : 24;
  if (p.size() < body_offset + ZENTH_BODY_SIZE) return err(PacketError::Kind::InvalidPayloadLength);

  const std::int64_t timestamp = le::i64(&p[8]);
  const std::uint32_t sequence_id = le::u32(&p[20]);
  const std::uint16_t delta = sequences.advance(origin.handle, timestamp, sequence_id);

  const bool second = settings && settings->return_mode == zenth::ReturnMode::Second;
  const std::vector<std::uint16_t>* map =
      settings && settings->rx_to_tx_map ? &*settings->rx_to_tx_map : nullptr;
  const std::uint32_t threshold = settings && settings->ghost_threshold ? *settings->ghost_threshold : 0;

  const std::uint8_t* body = p.data() + body_offset;
  const std::uint8_t* transmitters = body;
  const std::int32_t raw_x = static_cast<std::int32_t>(le::u32(body + 40) & 0xFFFFFu);
  const std::uint32_t parity = le::u32(body + 44);
  const bool wide_intensity = (parity >> 29) & 1u;
  std::uint16_t base = 0;
  if (parity >> 31) base |= flag::FRAME_PARITY;
  const bool column = (parity >> 31) == ((parity >> 30) & 1u);
  if (column) base |= flag::COLUMN;
  if (wide_intensity) base |= flag::ALT_INTENSITY;
  // Channels of the second column index the transmitter map from 520 on.
  const std::size_t map_offset = column ? ZENTH_CHANNELS : 0;

  // Flag byte bits 4, 5 and 6 give flags 0x0001, 0x0100 and 0x0002.
  std::uint16_t flags_of[8];
  for (unsigned k = 0; k < 8; ++k) {
    flags_of[k] = static_cast<std::uint16_t>(base | ((k & 1u) ? flag::RETURN_BIT0 : 0) |
                                             ((k & 2u) ? flag::RETURN_BIT8 : 0) | ((k & 4u) ? flag::RETURN_BIT1 : 0));
  }
  // Transmitter value per channel of this packet's column.
  std::uint8_t tx_of[ZENTH_CHANNELS];
  for (std::size_t i = 0; i < ZENTH_CHANNELS; ++i) {
    const std::size_t c = i + map_offset;
    const std::size_t t = map && map->size() > c && (*map)[c] < TRANSMITTERS ? (*map)[c] : 0;
    tx_of[i] = transmitters[t];
  }

  // Every byte of every point is written below.
  auto batch = pool::take_batch<RawPoints>(ZENTH_CHANNELS);
  RawPoint* out = batch->points.data();
  const std::uint8_t* records = body + 48;
  std::uint32_t reference_sum = 0;  // 520 ranges of at most 65535 fit in 32 bits
  std::uint32_t reference_count = 0;
  for (std::size_t i = 0; i < ZENTH_CHANNELS; ++i) {
    const std::uint8_t* rec = records + i * RECORD_SIZE;
    const std::uint16_t r1 = le::u16(rec);
    const std::uint16_t r2 = le::u16(rec + 2);
    const std::uint16_t v = le::u16(rec + 4);
    const std::uint32_t b = rec[6];
    const std::uint16_t range = second ? r2 : r1;
    std::uint16_t intensity;
    if (wide_intensity) {
      intensity = static_cast<std::uint16_t>(((b & 0x0Fu) << 12) | (v >> 4));
    } else if (second) {
      intensity = static_cast<std::uint16_t>(((b & 0x0Fu) << 6) | (v >> 10));
    } else {
      intensity = v & 0x3FFu;
    }
    const std::uint16_t flags = flags_of[(b >> 4) & 7u];
    store::raw_point(out[i], raw_x, 0, range, intensity, 0, flags, static_cast<std::uint16_t>(i), tx_of[i]);
    // Reference points (flag 0x0002 or 0x0100) feed the ghost test's mean.
    const std::uint32_t reference = (b >> 5) & 3u ? 1u : 0u;
    reference_sum += reference * range;
    reference_count += reference;
  }

  if (threshold != 0 && reference_count > 0) {
    // Non-reference points whose range lies near the references' mean are
    // ghosts: they take the second return, or are marked invalid without one.
    const std::uint32_t mean = reference_sum / reference_count;
    const std::uint32_t lo = threshold > mean ? 0 : mean - threshold;
    const std::uint32_t hi = threshold > std::numeric_limits<std::uint32_t>::max() - mean
                                 ? std::numeric_limits<std::uint32_t>::max()
                                 : mean + threshold;
    for (std::size_t i = 0; i < ZENTH_CHANNELS; ++i) {
      RawPoint& point = out[i];
      if ((point.flags & flag::REFERENCE) || point.range < lo || point.range > hi) continue;
      const std::uint8_t* rec = records + i * RECORD_SIZE;
      const std::uint16_t r2 = le::u16(rec + 2);
      if (r2 == 0) {
        point.flags |= flag::INVALID;
      } else {
        point.range = r2;
        point.intensity = static_cast<std::uint16_t>(((rec[6] & 0x0Fu) << 6) | (le::u16(rec + 4) >> 10));
        point.flags |= flag::GHOST_REPLACED;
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
