/*
 * Turns one INFZ packet into a shared sensor information record, and derives temperatures from
 * such a record on request. The parser checks signature, lengths and version before it allocates,
 * so a refused packet costs no record. It then fills the record from the fixed header, from a body
 * whose layout depends on version and length, and from the payload after it. The temperature
 * function sees only that record: its model picks either the single stored word or a run of words
 * inside the copied payload.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include <orvane/packet/sensor_info.hpp>
#include <orvane/packet/sensor_model.hpp>

#include "bytes.hpp"
#include "le.hpp"
#include "record_pool.hpp"

namespace orvane::packet {

namespace {

constexpr std::size_t FIXED_HEADER = 52;

// Byte 1 gives flag value 1, byte 2 sets two bits at once (6), and other bytes give no flags.
std::uint32_t mode_flags_of(std::uint8_t byte) {
  if (byte == 1) return 1;
  if (byte == 2) return 6;
  return 0;
}

// Clamps where a plain cast would wrap: 70000 becomes 65535, not 4464.
std::uint16_t saturate16(std::size_t x) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(x, std::numeric_limits<std::uint16_t>::max()));
}

// Words are hundredths of a kelvin: 29815 gives 298.15 - 273.15 = 25.0. Zero stands for no reading
// and becomes NaN instead of -273.15.
double celsius(std::uint16_t word) {
  if (word == 0) return std::numeric_limits<double>::quiet_NaN();
  return word / 100.0 - 273.15;
}

// A 16-bit word of the record at a C-record offset inside `payload`.
std::uint16_t payload_word(const SensorInfoRecord& info, std::size_t record_offset) {
  // Offsets count from the start of the record, so one that lies before the payload would wrap
  // this unsigned subtraction.
  return le::u16(info.payload.data() + (record_offset - offsetof(SensorInfoRecord, payload)));
}

// Temperature of word j of a run of `words` words at `first`, `stride` bytes
// apart; a record claiming more channels than the words cover gets NaN there.
double word_or_nan(const SensorInfoRecord& info, std::size_t first, std::size_t stride, std::size_t j,
                   std::size_t words) {
  if (j >= words) return std::numeric_limits<double>::quiet_NaN();
  return celsius(payload_word(info, first + stride * j));
}

}  // namespace

Result<SharedSensorInfo, ParserError> parse_infz(std::span<const std::uint8_t> p, PacketOrigin origin) {
  const std::size_t n = p.size();
  if (n < FIXED_HEADER) return err(PacketError::Kind::InvalidHeaderLength);
  if (!le::has_signature(p, "INFZ")) return err(PacketError::Kind::UnexpectedSignature);
  // The low 10 bits hold the header length and the top 5 the version; bit 10 is ignored. For
  // example 0x0854 is version 1 with 84 bytes, which leaves a body of 32.
  const std::uint16_t word = le::u16(&p[4]);
  const std::size_t header_length = word & 0x3FFu;
  // The upper bound keeps the body reads inside the packet and the later n - header_length from
  // wrapping.
  if (header_length < FIXED_HEADER || header_length > n) return err(PacketError::Kind::InvalidHeaderLength);
  const std::size_t body_length = header_length - FIXED_HEADER;
  const unsigned version = word >> 11;
  if (version > 1) return err(PacketError::Kind::UnexpectedHeaderVersion);
  // Version 0 needs 24 body bytes. Version 1 has one layout of exactly 32 bytes and another from
  // 36 up, so 33 to 35 are refused.
  if (version == 0 ? body_length < 24 : (body_length != 32 && body_length < 36)) {
    return err(PacketError::Kind::InvalidHeaderLength);
  }

  // Payload and body are most of the record, and are written below whole.
  auto result = pool::make<SensorInfo>(SensorInfoRecord::Unfilled{});
  result->handle = origin.handle;
  result->receive_time = origin.receive_time;
  SensorInfoRecord& r = result->info;
  r.packet_size = static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
  r.serial_number = le::u32(&p[12]);
  r.handle = origin.handle;
  r.header_u64_20 = le::u64(&p[20]);
  std::memcpy(r.header_bytes_28.data(), &p[28], 16);
  r.header_u32_44 = le::u32(&p[44]);
  r.model = le::u16(&p[8]);
  r.header_u32_48 = le::u32(&p[48]);
  r.header_u32_16 = le::u32(&p[16]);
  r.header_byte_7 = p[7];
  // A model without a spec is still accepted: its raw code is kept and its channel count is 0.
  const SensorSpec* sensor_spec = SENSOR_SPECS.find(sensor_model_from_code(r.model));
  r.channel_count = sensor_spec ? sensor_spec->channel_count : 0;
  r.channel_count_low = static_cast<std::uint8_t>(r.channel_count & 0xFFu);

  const std::uint8_t* b = p.data() + FIXED_HEADER;
  if (version == 0) {
    std::memcpy(r.body_bytes.data(), b, 16);
    r.mode_flags = mode_flags_of(b[20]);
  } else if (body_length == 32) {
    std::memcpy(r.body_bytes.data(), b + 4, 16);
    r.mode_flags = mode_flags_of(b[24]);
  } else {
    // For these two models the body's first word replaces the header's value, so this has to run
    // after the header fields are stored.
    if (r.model == 22 || r.model == 24) r.header_u32_16 = le::u32(b);
    std::memcpy(r.body_bytes.data(), b + 12, 16);
    r.mode_flags = mode_flags_of(b[32]);
    r.body_byte_33 = b[33];
    // The float moves with the length: from 44 bytes on it follows the temperature at offset 40,
    // while bodies of 40 to 43 bytes have it at 36 and no temperature.
    if (body_length >= 44) {
      r.temperature = le::u16(b + 36);
      r.body_float = le::f32(b + 40);
    } else if (body_length >= 40) {
      r.body_float = le::f32(b + 36);
    }
  }

  // Every byte of body and payload once: the packet's, then zeros.
  const std::size_t body_copied = std::min(body_length, SENSOR_INFO_BODY_SIZE);
  // Bounded sizes would become `rep movs`/`rep stos`, slow to start.
  bytes::copy(r.body.data(), b, body_copied);
  // The block may be recycled, so bytes of an earlier record would remain here without the zeros.
  bytes::zero(r.body.data() + body_copied, SENSOR_INFO_BODY_SIZE - body_copied);
  const std::size_t payload_length = n - header_length;
  const std::size_t payload_copied = std::min(payload_length, SENSOR_INFO_PAYLOAD_SIZE);
  bytes::copy(r.payload.data(), p.data() + header_length, payload_copied);
  bytes::zero(r.payload.data() + payload_copied, SENSOR_INFO_PAYLOAD_SIZE - payload_copied);
  // These are the packet's lengths, not the copied counts, so they can exceed what the arrays
  // hold.
  r.body_length = saturate16(body_length);
  r.payload_length = saturate16(payload_length);
  return SharedSensorInfo(std::move(result));
}

std::vector<double> SensorInfo::temperatures(const SensorInfoRecord& info) {
  const std::size_t channels = info.channel_count;
  std::vector<double> out;
  switch (info.model) {
    case 22:
    case 24:
    case 25:
    case 28:
    case 30: {
      // Sixteen words, each shared by four neighbouring channels.
      const std::size_t first = info.model == 22 ? 332 : 164;
      out.resize(channels);
      // Channels 0 to 3 read word 0 and channels 60 to 63 word 15; from channel 64 on the result
      // is NaN.
      for (std::size_t k = 0; k < channels; ++k) out[k] = word_or_nan(info, first, 2, k / 4, 16);
      break;
    }
    case 31:
      out.resize(64);
      // This model yields 64 values whatever the record's channel count says.
      for (std::size_t k = 0; k < 64; ++k) out[k] = word_or_nan(info, 254, 4, k, 64);
      break;
    case 32:
      out.resize(channels);
      // Two channels share a word, so the 16 words cover 32 channels.
      for (std::size_t k = 0; k < channels; ++k) out[k] = word_or_nan(info, 274, 4, k / 2, 16);
      break;
    case 34:
    case 36:
    case 37:
      // Three entries per channel, each a copy of the one temperature.
      out.assign(3 * channels, celsius(info.temperature));
      break;
    default:
      out.assign(channels, celsius(info.temperature));
      break;
  }
  return out;
}

}  // namespace orvane::packet
