// Builders of sensor packets for tests, fuzz seeds and benchmarks: each writes
// its layout field by field, little-endian, from named values.
#pragma once

#include <lz4.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace orvane::packet::testing {

using Bytes = std::vector<std::uint8_t>;

/// Little-endian writer into a byte vector that grows as needed.
class Writer {
 public:
  // Starting at the header size matters for fields that are left unwritten: they remain as zero
  // bytes and keep their place in the packet.
  explicit Writer(std::size_t size = 0) : b_(size, 0) {}
  Writer& u8(std::size_t at, std::uint8_t v) { return raw(at, &v, 1); }
  Writer& u16(std::size_t at, std::uint16_t v) { return le(at, v, 2); }
  // The top byte of the value is dropped.
  Writer& u24(std::size_t at, std::uint32_t v) { return le(at, v, 3); }
  Writer& u32(std::size_t at, std::uint32_t v) { return le(at, v, 4); }
  Writer& u64(std::size_t at, std::uint64_t v) { return le(at, v, 8); }
  Writer& f32(std::size_t at, float v) { return u32(at, std::bit_cast<std::uint32_t>(v)); }
  Writer& text(std::size_t at, std::string_view s) { return raw(at, s.data(), s.size()); }
  Writer& bytes(std::size_t at, std::span<const std::uint8_t> s) { return raw(at, s.data(), s.size()); }
  // Moves the bytes out, so it is the last call on a writer.
  Bytes take() { return std::move(b_); }

 private:
  // Writes the lowest byte first, independent of the host's byte order: 0x1234 with width 2
  // becomes 0x34, then 0x12. Bits above the width are discarded.
  Writer& le(std::size_t at, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
      const auto byte = static_cast<std::uint8_t>(v >> (8 * i));
      raw(at + i, &byte, 1);
    }
    return *this;
  }
  Writer& raw(std::size_t at, const void* src, std::size_t n) {
    // Growth fills any gap with zeros. Existing bytes stay, and a later write to the same offset
    // replaces an earlier one.
    if (b_.size() < at + n) b_.resize(at + n, 0);
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(b_.data() + at, src, n);
    return *this;
  }
  Bytes b_;
};

// ---- STDV standard layout ------------------------------------------------

struct StdvPoint {
  std::int16_t x = 0;
  std::uint16_t y = 0;
  std::int16_t z = 0;
  std::uint8_t reflectivity = 0;
  std::uint8_t time = 0;
  std::uint8_t channel = 0;
  std::uint8_t flags = 0;
};

struct StdvPacket {
  std::uint8_t header_version = 1;
  std::uint8_t header_size = 24;
  std::uint64_t timestamp = 0;
  std::uint8_t point_version = 1;
  std::uint8_t point_size = 10;
  std::uint32_t sequence_id = 0;
  std::vector<StdvPoint> points;
  // Changes just the announced count; the points written still come from the vector, so the two
  // can disagree on purpose.
  std::optional<std::uint16_t> point_count;  ///< overrides points.size()

  Bytes build() const {
    // Sizes below 25 leave the points at 24, while byte 5 still carries the given size. Header
    // size 12 therefore writes 12 but starts the points at 24.
    const std::size_t start = header_size >= 25 ? header_size : 24;
    Writer w(start);
    w.text(0, "STDV").u8(4, header_version).u8(5, header_size).u64(8, timestamp).u8(16, point_version);
    // Without an override the count is cut to 16 bits, so 65536 points would announce 0.
    w.u8(17, point_size).u16(18, point_count.value_or(static_cast<std::uint16_t>(points.size())));
    w.u32(20, sequence_id);
    for (std::size_t i = 0; i < points.size(); ++i) {
      const StdvPoint& p = points[i];
      // The stride is fixed at 10 whatever point_size announces.
      const std::size_t at = start + 10 * i;
      w.u16(at, static_cast<std::uint16_t>(p.x)).u16(at + 2, p.y).u16(at + 4, static_cast<std::uint16_t>(p.z));
      w.u8(at + 6, p.reflectivity).u8(at + 7, p.time).u8(at + 8, p.channel).u8(at + 9, p.flags);
    }
    return w.take();
  }
};

// ---- STDV Zenth v7 ---------------------------------------------------------

struct ZenthV7Record {
  std::uint16_t range = 0;
  std::uint16_t return_word = 0;
  std::uint8_t a0 = 0, a1 = 0, a2 = 0;
};

// The body has 520 records of 7 bytes from offset 72, which ends at 3712. Records left at their
// defaults are written as zeros, so the packet has its full length from the start.
struct ZenthV7Packet {
  std::uint8_t header_version = 3;
  std::uint8_t point_version = 7;
  std::uint64_t timestamp = 0;
  std::uint32_t sequence_id = 0;
  std::uint32_t encoder_word = 0;
  std::uint32_t parity_word = 0;
  std::array<ZenthV7Record, 520> records{};
  // Applied after the fields are written: a smaller value cuts the packet, a larger one pads it
  // with zeros.
  std::size_t length = 3712;

  Bytes build() const {
    Writer w(3712);
    w.text(0, "STDV").u8(4, header_version).u64(8, timestamp).u8(16, point_version).u32(20, sequence_id);
    w.u32(64, encoder_word).u32(68, parity_word);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const ZenthV7Record& r = records[i];
      const std::size_t at = 72 + 7 * i;
      w.u16(at, r.range).u16(at + 2, r.return_word).u8(at + 4, r.a0).u8(at + 5, r.a1).u8(at + 6, r.a2);
    }
    Bytes b = w.take();
    b.resize(length, 0);
    return b;
  }
};

// ---- STDV Zenth v4 ---------------------------------------------------------

struct ZenthV4Record {
  std::uint16_t r1 = 0;
  std::uint16_t r2 = 0;
  std::uint16_t intensity_word = 0;
  std::uint8_t flag_byte = 0;
};

struct ZenthV4Packet {
  std::uint8_t header_form = 0;  ///< 68 moves the body to offset 28
  std::uint64_t timestamp = 0;
  std::uint32_t sequence_id = 0;
  std::array<std::uint8_t, 40> transmitters{};
  std::uint32_t encoder_word = 0;
  std::uint32_t parity_word = 0;
  std::array<ZenthV4Record, 520> records{};
  std::optional<std::size_t> length;  ///< default: exactly the body's end

  // The parts of the body are placed relative to this offset, so the header form moves them
  // together.
  std::size_t body_offset() const { return header_form == 68 ? 28 : 24; }
  Bytes build() const {
    const std::size_t body = body_offset();
    // The body takes 40 transmitter bytes, two 4-byte words and 520 records of 7 bytes: 40 + 8 +
    // 3640 = 3688.
    Writer w(body + 3688);
    // Header version 3 with point version 4 is what selects the Zenth v4 layout, so neither is a
    // field of this struct.
    w.text(0, "STDV").u8(4, 3).u8(5, header_form).u64(8, timestamp).u8(16, 4).u32(20, sequence_id);
    w.bytes(body, transmitters).u32(body + 40, encoder_word).u32(body + 44, parity_word);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const ZenthV4Record& r = records[i];
      const std::size_t at = body + 48 + 7 * i;
      w.u16(at, r.r1).u16(at + 2, r.r2).u16(at + 4, r.intensity_word).u8(at + 6, r.flag_byte);
    }
    Bytes b = w.take();
    // The default ends at the body, 3712 or 3716 bytes depending on the form. An explicit length
    // is for the whole packet and does not shift with the form.
    b.resize(length.value_or(body + 3688), 0);
    return b;
  }
};

// ---- HRAD / HLZ4 -----------------------------------------------------------

struct HradPoint {
  std::uint32_t range = 0;
  std::uint16_t intensity = 0;
  std::uint8_t kind = 0;
};

struct HradTrailer {
  std::array<std::uint8_t, 40> transmitters{};
  std::uint8_t selector = 0;
};

// A 24-byte header, 8 bytes for each point and, when present, a 48-byte trailer.
struct HradPacket {
  std::uint32_t sequence_id = 0;
  std::uint64_t timestamp = 0;
  std::uint8_t parity_byte = 0;
  // Written with three bytes at offset 17, so larger values lose their top byte and do not reach
  // the count at 20.
  std::uint32_t encoder = 0;  ///< 24 bits
  std::uint16_t first_channel = 0;
  std::vector<HradPoint> points;
  std::optional<HradTrailer> trailer;
  // Changes the announced count alone. The trailer still follows the points actually written.
  std::optional<std::uint16_t> point_count;

  Bytes build() const {
    Writer w(24);
    w.text(0, "HRAD").u32(4, sequence_id).u64(8, timestamp).u8(16, parity_byte).u24(17, encoder);
    w.u16(20, point_count.value_or(static_cast<std::uint16_t>(points.size()))).u16(22, first_channel);
    for (std::size_t k = 0; k < points.size(); ++k) {
      const std::size_t at = 24 + 8 * k;
      w.u32(at, points[k].range).u16(at + 4, points[k].intensity).u8(at + 6, 0).u8(at + 7, points[k].kind);
    }
    if (trailer) {
      const std::size_t at = 24 + 8 * points.size();
      // The selector is at byte 44 of the trailer. The three zero bytes after it are written so
      // that the packet grows to the full 48.
      w.u32(at, 0).bytes(at + 4, trailer->transmitters).u8(at + 44, trailer->selector).u24(at + 45, 0);
    }
    return w.take();
  }
};

/// An HLZ4 packet around `content`; `announced` overrides the length field.
inline Bytes hlz4(std::span<const std::uint8_t> content, std::optional<std::uint16_t> announced = {}) {
  // Sized for the worst case, since incompressible content can grow. The block is larger than the
  // result, so the return value below is what bounds the copy.
  std::vector<char> block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(content.size()))));
  const int size = LZ4_compress_default(reinterpret_cast<const char*>(content.data()), block.data(),
                                        static_cast<int>(content.size()), static_cast<int>(block.size()));
  // LZ4 returns 0 when it fails, and a packet built from that would have no block.
  if (size <= 0) throw std::runtime_error("LZ4 compression failed");
  Writer w(6);
  // The length field is the size before compression, cut to 16 bits unless announced overrides it.
  // Content above 65535 bytes would therefore announce a wrong size.
  w.text(0, "HLZ4").u16(4, announced.value_or(static_cast<std::uint16_t>(content.size())));
  w.bytes(6, std::span(reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(size)));
  return w.take();
}

// ---- SRAX ------------------------------------------------------------------

struct SraxPoint {
  std::int16_t x = 0;
  std::int16_t z = 0;
  std::uint32_t range_word = 0;  ///< range in bits 0-19, intensity in 20-31
  std::uint8_t channel = 0;
  std::uint8_t tx_byte = 0;
  std::uint8_t flags = 0;
  std::uint8_t time = 0;
};

struct SraxPacket {
  std::uint64_t timestamp = 0;
  // Changes the announced size at offset 51; points are still written 12 bytes apart.
  std::uint8_t point_size = 12;
  std::vector<SraxPoint> points;
  std::optional<std::uint16_t> point_count;

  Bytes build() const {
    // The header is 54 bytes, and the count in its last two is followed directly by the points.
    Writer w(54);
    w.text(0, "SRAX").u64(8, timestamp).u8(51, point_size);
    w.u16(52, point_count.value_or(static_cast<std::uint16_t>(points.size())));
    for (std::size_t i = 0; i < points.size(); ++i) {
      const SraxPoint& p = points[i];
      const std::size_t at = 54 + 12 * i;
      w.u16(at, static_cast<std::uint16_t>(p.x)).u16(at + 2, static_cast<std::uint16_t>(p.z));
      // The range word is written as given, so callers pack it themselves: range 5 with intensity
      // 2 is (2 << 20) | 5.
      w.u32(at + 4, p.range_word).u8(at + 8, p.channel).u8(at + 9, p.tx_byte).u8(at + 10, p.flags);
      w.u8(at + 11, p.time);
    }
    return w.take();
  }
};

// ---- INFZ ------------------------------------------------------------------

struct InfzPacket {
  std::uint8_t version = 0;
  std::uint8_t byte7 = 0;
  std::uint16_t model = 34;
  std::uint32_t serial_number = 0;
  std::uint32_t u32_16 = 0;
  std::uint64_t u64_20 = 0;
  std::array<std::uint8_t, 16> bytes_28{};
  std::uint32_t u32_44 = 0;
  std::uint32_t u32_48 = 0;
  Bytes body = Bytes(24, 0);  ///< header body; its size is B
  Bytes payload;
  // Overrides the announced length while the body and payload keep their real places, which allows
  // a header that contradicts the packet.
  std::optional<std::uint16_t> header_length;  ///< overrides 52 + B

  Bytes build() const {
    const std::size_t length = 52 + body.size();
    // The low ten bits hold the header length and the version starts at bit 11, with bit 10 left
    // at 0. Version 1 with a 44-byte body gives 96 + 2048 = 2144. Lengths above 1023 are masked,
    // and versions above 31 lose their upper bits.
    const std::uint16_t word = static_cast<std::uint16_t>((header_length.value_or(static_cast<std::uint16_t>(length)) & 0x3FF) |
                                                          (version << 11));
    Writer w(52);
    w.text(0, "INFZ").u16(4, word).u8(7, byte7).u16(8, model).u32(12, serial_number).u32(16, u32_16);
    w.u64(20, u64_20).bytes(28, bytes_28).u32(44, u32_44).u32(48, u32_48);
    // The payload starts at the real end of the body, so an empty body puts it at 52.
    w.bytes(52, body).bytes(length, payload);
    return w.take();
  }
};

// ---- ADCP / ADCS / panic ---------------------------------------------------

struct AdcpPacket {
  std::uint32_t u32_4 = 0;
  std::uint64_t timestamp = 0;
  std::uint16_t u16_16 = 0;
  std::uint32_t noise_word = 0;  ///< offset 20
  float aux_float = 0.0f;        ///< offset 24
  std::uint32_t peak_word = 0;   ///< offset 28
  std::uint16_t channel_word = 0;  ///< offset 32
  Bytes samples;

  Bytes build() const {
    // The samples begin right after these 36 bytes, and their number appears in no field: it
    // follows from the packet's length.
    Writer w(36);
    w.text(0, "ADCP").u32(4, u32_4).u64(8, timestamp).u16(16, u16_16).u32(20, noise_word).f32(24, aux_float);
    w.u32(28, peak_word).u16(32, channel_word).bytes(36, samples);
    return w.take();
  }
};

struct AdcsPacket {
  std::uint16_t channel = 0;  ///< offset 22
  std::uint16_t word_30 = 0;
  std::uint16_t word_32 = 0;
  float aux_float = 0.0f;  ///< offset 42
  // At two bytes each, the bins take 1284 bytes after the 46-byte header, 1330 in total.
  std::array<std::uint16_t, 642> bins{};
  std::optional<std::size_t> length;

  Bytes build() const {
    Writer w(46);
    w.text(0, "ADCS").u16(22, channel).u16(30, word_30).u16(32, word_32).f32(42, aux_float);
    for (std::size_t i = 0; i < bins.size(); ++i) w.u16(46 + 2 * i, bins[i]);
    Bytes b = w.take();
    // Without a length the packet ends with the last bin; otherwise it is cut or padded with zeros
    // to that size.
    if (length) b.resize(*length, 0);
    return b;
  }
};

struct PanicPacket {
  // Can be replaced to build a packet with another signature. It is written first, so characters
  // beyond the fourth are overwritten by the fields that follow.
  std::string_view signature = "CNAP";
  std::uint32_t u32_4 = 0;
  std::array<std::uint8_t, 4> bytes_8{};
  std::array<std::uint8_t, 8> bytes_12{};
  std::uint64_t u64_20 = 0;
  std::array<std::uint8_t, 8> bytes_28{};
  std::size_t length = 36;

  Bytes build() const {
    Writer w(36);
    // The fields fill the 36 bytes without gaps, the last eight starting at 28.
    w.text(0, signature).u32(4, u32_4).bytes(8, bytes_8).bytes(12, bytes_12).u64(20, u64_20).bytes(28, bytes_28);
    Bytes b = w.take();
    // Cuts or pads the finished packet, so a short one still has valid leading fields.
    b.resize(length, 0);
    return b;
  }
};

}  // namespace orvane::packet::testing
