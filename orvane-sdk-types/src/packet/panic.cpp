#include <orvane/packet/panic.hpp>

#include <cstring>

#include "le.hpp"
#include "record_pool.hpp"

namespace orvane::packet {

Result<SharedPanicMessage, ParserError> parse_panic(std::span<const std::uint8_t> p, PacketOrigin origin) {
  if (p.size() < 12) return err(PacketError::Kind::InvalidHeaderLength);
  if (!le::has_signature(p, "CNAP")) return err(PacketError::Kind::UnexpectedSignature);
  // Bytes 28 to 35 are not read but must be present.
  if (p.size() < 36) return err(PacketError::Kind::InvalidPayloadLength);
  // Every member has a default initializer: the record starts zeroed.
  auto m = pool::make_for_overwrite<PanicMessage>();
  m->sensor_handle = origin.handle;
  m->header_u32_4 = le::u32(&p[4]);
  std::memcpy(m->header_bytes_12.data(), &p[12], 8);
  m->header_u64_20 = le::u64(&p[20]);
  m->handle = origin.handle;
  m->receive_time = origin.receive_time;
  return SharedPanicMessage(std::move(m));
}

}  // namespace orvane::packet
