// The classic pcap file format as replay reads it (little-endian, microsecond
// timestamps, Ethernet II frames), and the handle of replayed packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane::pcap {

/// The magic read as a little-endian 32-bit value; every other value is refused.
inline constexpr std::uint32_t MAGIC = 0xA1B2C3D4;
inline constexpr std::size_t GLOBAL_HEADER_SIZE = 24;
inline constexpr std::size_t RECORD_HEADER_SIZE = 16;
/// The largest `incl_len` the reader accepts, whatever the buffer boundaries:
/// tcpdump's largest snap length, above the 65,549-byte frames of loopback.
inline constexpr std::uint32_t MAX_RECORD_LENGTH = 262144;
/// The buffer that gathers a record split across reads, header and data, as
/// first allocated; it grows up to a whole record of MAX_RECORD_LENGTH.
inline constexpr std::size_t SPLIT_RECORD_CAPACITY = 65536;
/// Offset of the first record.
inline constexpr std::uint64_t FIRST_RECORD_OFFSET = GLOBAL_HEADER_SIZE;

inline std::uint32_t read_le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct GlobalHeader {
  std::uint32_t magic = 0;
  std::uint16_t version_major = 0;
  std::uint16_t version_minor = 0;
  std::int32_t thiszone = 0;
  std::uint32_t sigfigs = 0;
  std::uint32_t snap_len = 0;
  std::uint32_t network = 0;

  /// Reads the 24 bytes at `p`.
  static GlobalHeader parse(const std::uint8_t* p) noexcept {
    GlobalHeader h;
    h.magic = read_le32(p);
    h.version_major = static_cast<std::uint16_t>(p[4] | p[5] << 8);
    h.version_minor = static_cast<std::uint16_t>(p[6] | p[7] << 8);
    h.thiszone = static_cast<std::int32_t>(read_le32(p + 8));
    h.sigfigs = read_le32(p + 12);
    h.snap_len = read_le32(p + 16);
    h.network = read_le32(p + 20);
    return h;
  }
};

struct RecordHeader {
  std::uint32_t ts_sec = 0;
  std::uint32_t ts_usec = 0;
  std::uint32_t incl_len = 0;
  std::uint32_t orig_len = 0;

  /// Reads the 16 bytes at `p`.
  static RecordHeader parse(const std::uint8_t* p) noexcept {
    return {read_le32(p), read_le32(p + 4), read_le32(p + 8), read_le32(p + 12)};
  }
  /// Record bytes in the file, header included; cannot wrap.
  std::uint64_t record_size() const noexcept { return RECORD_HEADER_SIZE + std::uint64_t{incl_len}; }
  /// Microseconds since the epoch; both fields are 32-bit, so this cannot overflow.
  std::int64_t timestamp() const noexcept {
    return static_cast<std::int64_t>(ts_sec) * 1'000'000 + static_cast<std::int64_t>(ts_usec);
  }
};

/// The timestamp in the first 8 bytes of a record header.
inline std::int64_t record_timestamp(const std::uint8_t* p) noexcept {
  return static_cast<std::int64_t>(read_le32(p)) * 1'000'000 + static_cast<std::int64_t>(read_le32(p + 4));
}

/// The sensor handle of a replayed packet: the file source's handle from bit 40
/// up, bits 32 to 39 set, the sender's IPv4 address (0 when none) below.
constexpr std::uint64_t replay_source_id(std::uint64_t source_index, std::uint32_t ipv4) noexcept {
  return (source_index << 40) | 0xFF00000000ull | ipv4;
}

}  // namespace orvane::pcap
