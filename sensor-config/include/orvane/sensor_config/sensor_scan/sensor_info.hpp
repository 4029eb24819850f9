// One sensor found by discovery, the two discovery requests, and the decoding
// of the two reply kinds (`@RES` segments and 128-byte dumps).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <orvane/runtime/result.hpp>
#include <orvane/sensor_config/ipv4.hpp>
#include <orvane/sensor_config/packet/cmi.hpp>

namespace orvane::sensor_config::sensor_scan {

/// Length of a dump reply.
inline constexpr std::size_t kDumpSize = 128;
/// Bytes before the first segment of a `@RES` reply.
inline constexpr std::size_t kResHeaderSize = 18;

/// One segment of a `@RES` reply: its key and its data bytes (borrowed from
/// the datagram).
struct Segment {
  std::uint32_t key = 0;
  std::span<const std::uint8_t> data;
};

/// One discovered sensor; plain value.
struct BasicSensorInfo {
  std::uint32_t key_40000000_value = 0;
  std::uint32_t serial_number = 0;
  std::uint32_t key_40000a0c_value = 0;
  /// The interface that received the reply.
  Ipv4Addr local_address;
  Ipv4Addr sensor_address;
  std::uint16_t model = 0;
  /// 0: a `@RES` reply to the `@CMI` request; 1: a dump reply to the `@CMD` request.
  std::uint8_t reply_kind = 0;

  friend bool operator==(const BasicSensorInfo&, const BasicSensorInfo&) = default;

  /// The `@CMI` discovery request (48 bytes).
  static std::vector<std::uint8_t> cmi();
  /// The `@CMD` discovery request (22 bytes).
  static std::vector<std::uint8_t> cmd();

  /// Decodes a dump reply; absent (and logged at DEBUG) when its address is
  /// not the sender's.
  static std::optional<BasicSensorInfo> from_dump(std::span<const std::uint8_t, kDumpSize> dump, Ipv4Addr local,
                                                  Ipv4Addr sender);
  /// Decodes the segments of a `@RES` reply, by position in the request's key
  /// order; absent (and logged at DEBUG) when they are too few or too short,
  /// or when segment 4's address is not the sender's.
  static std::optional<BasicSensorInfo> from_segments(std::span<const Segment> segments, Ipv4Addr local,
                                                      Ipv4Addr sender);
};

/// True when the datagram is a `@RES` reply (it begins with "@RES").
bool is_res_reply(std::span<const std::uint8_t> datagram) noexcept;

/// The segments of a `@RES` datagram. Only the datagram's own bytes are read:
/// a header or a segment that runs past its end is `CmiError::BufferTooSmall`.
Result<std::vector<Segment>, packet::CmiError> parse_res_segments(std::span<const std::uint8_t> datagram);

/// Decodes one received datagram (exactly the bytes received) as a `@RES`
/// reply or a dump; absent when it is neither or does not decode, each case
/// logged at DEBUG with the scanned address.
std::optional<BasicSensorInfo> decode_reply(std::span<const std::uint8_t> datagram, Ipv4Addr local,
                                            Ipv4Addr sender);

}  // namespace orvane::sensor_config::sensor_scan
