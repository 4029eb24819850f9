/*
 * Builds @CMI packets: a 16-byte header followed by a body whose layout depends on the command
 * type. packet_size fixes the buffer length first and build then writes at fixed or running
 * offsets, so the two must change together. Bytes not written stay zero and serve as padding.
 * CmiError supplies the name, debug and message texts for its kinds.
 */
#include <orvane/sensor_config/packet/cmi.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "packet/le.hpp"

namespace orvane::sensor_config::packet {

namespace {

constexpr std::size_t kHeader = 16;

// Guards the 16-bit fields against silent truncation: 65535 passes, 65536 throws.
std::uint16_t length16(std::size_t n, const char* what) {
  if (n > 0xFFFF) throw std::length_error(std::string(what) + " is longer than 65535 bytes");
  return static_cast<std::uint16_t>(n);
}

std::size_t packet_size(const CmiBuilder& b) {
  switch (b.command_type) {
    case kCmiGet:
      // Room for the count and 6 bytes per key, with a floor of 32 bytes in total: one key gives
      // 32, three give 16 + 2 + 18 = 36.
      return kHeader + 2 + std::max<std::size_t>(6 * b.segments.size(), 14);
    case kCmiSet: {
      std::size_t values = 0;
      for (const auto& v : b.values) values += v.size();
      // Counts every segment and value, including those without a partner, so the buffer is never
      // shorter than the pairs build writes.
      return std::max<std::size_t>(kHeader + 2 + 6 * b.segments.size() + values, 32);
    }
    case kCmiType3: return kHeader + 12;
    case kCmiReboot: return kHeader + 1;
    // The 4 bytes are the value and the payload length, present even without a payload.
    case kCmiType5: return kHeader + 4 + (b.payload ? b.payload->size() : 0);
    default: return kHeader;
  }
}

}  // namespace

CmiBuilder& CmiBuilder::get(std::uint32_t key, std::uint16_t length) & {
  // Keys left from another command type are dropped, while repeated get calls add to one list in
  // call order.
  if (command_type != kCmiGet) segments.clear();
  command_type = kCmiGet;
  segments.push_back({key, length});
  return *this;
}

// Inside this body the object is an lvalue, so the inner call picks the & overload and does not
// recurse.
CmiBuilder&& CmiBuilder::get(std::uint32_t key, std::uint16_t length) && { return std::move(get(key, length)); }

std::vector<std::uint8_t> CmiBuilder::build() && {
  std::vector<std::uint8_t> out(packet_size(*this), 0);
  std::span<std::uint8_t> p(out);
  const char signature[] = "@CMI";
  // Copies four characters and leaves out the literal's terminating null.
  std::copy(signature, signature + 4, out.begin());
  le::put32(p, 4, header_4);
  le::put16(p, 8, command_type);
  le::put32(p, 12, header_12);

  switch (command_type) {
    case kCmiGet: {
      // Keys start after the header and the 2-byte count at 16.
      std::size_t at = 18;
      for (const auto& s : segments) {
        le::put32(p, at, s.key);
        le::put16(p, at + 4, s.length);
        at += 6;
      }
      le::put16(p, 16, length16(segments.size(), "a @CMI key list"));
      break;
    }
    case kCmiSet: {
      // Only complete key and value pairs are written, and the count below is this same n.
      const std::size_t n = std::min(segments.size(), values.size());
      std::size_t at = 18;
      for (std::size_t i = 0; i < n; ++i) {
        le::put32(p, at, segments[i].key);
        le::put16(p, at + 4, length16(values[i].size(), "a @CMI set value"));
        std::copy(values[i].begin(), values[i].end(), out.begin() + static_cast<std::ptrdiff_t>(at + 6));
        // Values vary in length, so the offset runs on: values of 3 and 5 bytes put the pairs at
        // 18 and 27 and end at 38.
        at += 6 + values[i].size();
      }
      le::put16(p, 16, length16(n, "a @CMI key list"));
      break;
    }
    case kCmiType3:
      std::copy(body_type3.begin(), body_type3.end(), out.begin() + kHeader);
      break;
    case kCmiReboot:
      out[kHeader] = reboot_type;
      break;
    case kCmiType5:
      le::put16(p, 16, value_type5);
      if (payload) {
        le::put16(p, 18, length16(payload->size(), "a type-5 @CMI payload"));
        std::copy(payload->begin(), payload->end(), out.begin() + 20);
      }
      break;
    default:
      break;
  }
  // Reached only on success; if length16 throws, the builder still holds its segments, values and
  // payload.
  segments.clear();
  segments.shrink_to_fit();
  values.clear();
  values.shrink_to_fit();
  payload.reset();
  return out;
}

std::string_view CmiError::name() const noexcept {
  switch (kind_) {
    case Kind::BufferTooSmall: return "BufferTooSmall";
    case Kind::InvalidSignature: return "InvalidSignature";
    case Kind::InvalidCommandType: return "InvalidCommandType";
    case Kind::InvalidRebootType: return "InvalidRebootType";
  }
  return "BufferTooSmall";
}

std::string CmiError::debug() const {
  if (kind_ == Kind::BufferTooSmall) return std::string(name());
  return std::string(name()) + "(" + std::to_string(value_) + ")";
}

std::string CmiError::message() const {
  switch (kind_) {
    case Kind::BufferTooSmall: return "buffer is not large enough to hold the command";
    case Kind::InvalidSignature: {
      // Eight hex digits and the terminator: a value of 26 prints as 0000001a.
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(value_));
      return std::string("unknown signature ") + hex;
    }
    case Kind::InvalidCommandType: return "command type " + std::to_string(value_) + " is not supported";
    case Kind::InvalidRebootType: return "reboot type " + std::to_string(value_) + " is not supported";
  }
  return {};
}

}  // namespace orvane::sensor_config::packet
