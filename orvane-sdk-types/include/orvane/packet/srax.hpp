// SRAX packets: uncalibrated measurements with 12-byte points, no sequence id.
#pragma once

#include <cstdint>
#include <span>

#include <orvane/packet/error.hpp>
#include <orvane/packet/origin.hpp>
#include <orvane/packet/point.hpp>
#include <orvane/runtime/result.hpp>

namespace orvane::packet {

Result<SharedRawPoints, ParserError> parse_srax(std::span<const std::uint8_t> payload, PacketOrigin origin);

}  // namespace orvane::packet
