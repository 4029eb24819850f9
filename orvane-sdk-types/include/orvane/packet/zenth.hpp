// The two Zenth-family layouts of STDV packets: 520 channels measured at one
// encoder position, as 520 or 1560 raw points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <orvane/packet/error.hpp>
#include <orvane/packet/origin.hpp>
#include <orvane/packet/point.hpp>
#include <orvane/packet/sequence.hpp>
#include <orvane/packet/zenth_settings.hpp>
#include <orvane/runtime/result.hpp>

namespace orvane::packet {

inline constexpr std::size_t ZENTH_CHANNELS = 520;
/// Bytes of the channel block after the 24-byte header (both layouts).
inline constexpr std::size_t ZENTH_BODY_SIZE = 3688;

/// Point version 7. Reads `intensity_mode` of `settings` (null: no settings):
/// `Tof` and `Ambient` give 520 raw points, `AmbientX3` 1560. Records the
/// timestamp and sequence id in `sequences` once the checks have passed;
/// raw point 0 carries the time since the sensor's previous packet.
Result<SharedRawPoints, ParserError> parse_zenth_v7(std::span<const std::uint8_t> payload, PacketOrigin origin,
                                                    SequenceTable& sequences, const stdv::Config* settings);

/// Point version 4: two returns per channel, transmitter values and the ghost
/// test. Reads `return_mode`, `rx_to_tx_map` and `ghost_threshold`; always
/// 520 raw points.
Result<SharedRawPoints, ParserError> parse_zenth_v4(std::span<const std::uint8_t> payload, PacketOrigin origin,
                                                    SequenceTable& sequences, const stdv::Config* settings);

}  // namespace orvane::packet
