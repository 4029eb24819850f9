/*
 * Serialises @CMD packets in two layouts, chosen by command type: type 28 has a 20-byte header
 * with a payload length, the others a 22-byte header without one. In both, a checksum of
 * everything from byte 16 is stored at byte 14, so it is computed after the body is written.
 * CmdError turns its kind and value into text.
 */
#include <orvane/sensor_config/packet/cmd.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "packet/le.hpp"

namespace orvane::sensor_config::packet {

namespace {

// Each entry is the effect of eight shift steps, lowest bit first, on one byte value, so
// crc_update needs one lookup per byte.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1U) != 0 ? (c >> 1) ^ 0xDAAEU : c >> 1;
    table[i] = static_cast<std::uint16_t>(c);
  }
  return table;
}

constexpr auto kCrcTable = make_crc_table();

std::uint16_t crc_update(std::uint16_t crc, std::span<const std::uint8_t> bytes) noexcept {
  for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFFU]);
  return crc;
}

constexpr std::array<std::uint8_t, 4> kSignature{'@', 'C', 'M', 'D'};

}  // namespace

// The checksum starts from zero, so an empty span gives 0.
std::uint16_t cmd_crc16(std::span<const std::uint8_t> bytes) noexcept { return crc_update(0, bytes); }

std::vector<std::uint8_t> CmdBuilder::build() const {
  const std::size_t payload_size = payload ? payload->size() : 0;
  const bool type28 = command_type == kCmdType28;
  // The length must fit the 16-bit field at byte 18. The other layout stores no length and needs
  // no such limit.
  if (type28 && payload_size > 0xFFFF) throw std::length_error("a type-28 @CMD payload is longer than 65535 bytes");

  // Zero filling matters: type 28 never writes bytes 10 and 11, nor its length field when there is
  // no payload.
  std::vector<std::uint8_t> out((type28 ? 20 : 22) + payload_size, 0);
  std::span<std::uint8_t> p(out);
  std::copy(kSignature.begin(), kSignature.end(), out.begin());
  le::put32(p, 4, header_4);
  le::put16(p, 8, command_type);
  le::put16(p, 12, header_12);
  if (type28) {
    le::put16(p, 16, header_16_type28);
    if (payload) {
      le::put16(p, 18, static_cast<std::uint16_t>(payload_size));
      std::copy(payload->begin(), payload->end(), out.begin() + 20);
    }
    // Without a payload the two zero bytes of the length are not covered.
    const std::size_t covered_end = payload ? out.size() : 18;
    // With a 10-byte payload this covers bytes 16 to 29; without one, only bytes 16 and 17.
    le::put16(p, 14, cmd_crc16(p.subspan(16, covered_end - 16)));
  } else {
    le::put16(p, 10, header_10);
    le::put32(p, 16, header_16);
    le::put16(p, 20, header_20);
    if (payload) std::copy(payload->begin(), payload->end(), out.begin() + 22);
    le::put16(p, 14, cmd_crc16(p.subspan(16)));
  }
  return out;
}

std::string_view CmdError::name() const noexcept {
  switch (kind_) {
    case Kind::BufferTooSmall: return "BufferTooSmall";
    case Kind::InvalidSignature: return "InvalidSignature";
    case Kind::InvalidCommandType: return "InvalidCommandType";
    case Kind::InvalidCommandFlags: return "InvalidCommandFlags";
  }
  return "BufferTooSmall";
}

std::string CmdError::debug() const {
  // This kind carries no value worth printing, unlike the others.
  if (kind_ == Kind::BufferTooSmall) return std::string(name());
  return std::string(name()) + "(" + std::to_string(value_) + ")";
}

}  // namespace orvane::sensor_config::packet
