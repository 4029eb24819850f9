#include <orvane/packet/stdv.hpp>

#include "batch_pool.hpp"
#include "le.hpp"
#include "store.hpp"

namespace orvane::packet {

namespace {
constexpr std::size_t HEADER_SIZE = 24;
constexpr std::size_t POINT_SIZE = 10;
constexpr std::uint8_t ZENTH_HEADER_VERSION = 3;
}  // namespace

Result<StdvLayout, ParserError> stdv_layout(std::span<const std::uint8_t> p) {
  if (p.size() < HEADER_SIZE) return err(PacketError::Kind::InvalidHeaderLength);
  if (p[4] == ZENTH_HEADER_VERSION) return p[16] == 4 ? StdvLayout::ZenthV4 : StdvLayout::ZenthV7;
  if (p[17] == POINT_SIZE) return StdvLayout::Standard;
  return StdvLayout::Ignored;
}

Result<SharedPoints, ParserError> parse_stdv(std::span<const std::uint8_t> p, PacketOrigin origin,
                                             SequenceTable& sequences) {
  const std::size_t length = p.size();
  if (length < HEADER_SIZE) return err(PacketError::Kind::InvalidHeaderLength);
  if (!le::has_signature(p, "STDV")) return err(PacketError::Kind::UnexpectedSignature);
  if (p[17] != POINT_SIZE) return err(PacketError::Kind::UnexpectedPointSize);

  // Header sizes below 25 are old senders that meant the fixed 24 bytes.
  const std::size_t header_size = p[5];
  const std::size_t start = header_size >= 25 ? header_size : HEADER_SIZE;
  if (length < start) return err(PacketError::Kind::InvalidPayloadLength);
  const std::size_t n = le::u16(&p[18]);
  if (length - start < n * POINT_SIZE) return err(PacketError::Kind::InvalidPayloadLength);

  const std::uint32_t sequence_id = le::u32(&p[20]);
  sequences.note_sequence(origin.handle, sequence_id);

  // Every byte of every point is written below.
  auto batch = pool::take_batch<Points>(n);
  const std::uint8_t* src = p.data() + start;
  Point* out = batch->points.data();
  for (std::size_t i = 0; i < n; ++i, src += POINT_SIZE) {
    // 5 mm units to 1/65536 m: multiply by 65536 * 5 / 1000 = 16384 / 50.
    // Signed division truncates toward zero; y is unsigned and rounds down.
    store::point(out[i], (std::int32_t{le::i16(src)} * 16384) / 50, (std::int32_t{le::u16(src + 2)} * 16384) / 50,
                 (std::int32_t{le::i16(src + 4)} * 16384) / 50, REFLECTIVITY_TABLE[src[6]], src[7], src[9], src[8]);
  }
  batch->handle = origin.handle;
  batch->timestamp = le::i64(&p[8]);
  batch->receive_time = origin.receive_time;
  batch->sequence_id = sequence_id;
  return SharedPoints(std::move(batch));
}

}  // namespace orvane::packet
