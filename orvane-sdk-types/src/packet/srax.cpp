#include <orvane/packet/srax.hpp>

#include "le.hpp"
#include "store.hpp"

namespace orvane::packet {

namespace {
constexpr std::size_t HEADER_SIZE = 54;
constexpr std::size_t POINT_SIZE = 12;
}  // namespace

Result<SharedRawPoints, ParserError> parse_srax(std::span<const std::uint8_t> p, PacketOrigin origin) {
  if (p.size() < HEADER_SIZE) return err(PacketError::Kind::InvalidHeaderLength);
  if (!le::has_signature(p, "SRAX")) return err(PacketError::Kind::UnexpectedSignature);
  if (p[51] != POINT_SIZE) return err(PacketError::Kind::UnexpectedPointSize);
  const std::size_t n = le::u16(&p[52]);
  if (p.size() - HEADER_SIZE < n * POINT_SIZE) return err(PacketError::Kind::InvalidPayloadLength);

  auto batch = std::make_shared<RawPoints>();
  batch->points.resize(n);
  RawPoint* out = batch->points.data();
  const std::uint8_t* src = p.data() + HEADER_SIZE;
  for (std::size_t i = 0; i < n; ++i, src += POINT_SIZE) {
    const std::uint32_t word = le::u32(src + 4);
    store::raw_point(out[i], le::i16(src), le::i16(src + 2), word & 0xFFFFFu, static_cast<std::uint16_t>(word >> 20),
                     src[11], src[10], src[8], src[9] & 0x3Fu);
  }
  batch->handle = origin.handle;
  batch->timestamp = le::i64(&p[8]);
  batch->receive_time = origin.receive_time;
  return SharedRawPoints(std::move(batch));
}

}  // namespace orvane::packet
