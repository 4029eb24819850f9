// STDV packets: the choice between their three layouts, and the standard
// layout with 10-byte points that becomes `Points`.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <orvane/packet/error.hpp>
#include <orvane/packet/origin.hpp>
#include <orvane/packet/point.hpp>
#include <orvane/packet/sequence.hpp>
#include <orvane/runtime/result.hpp>

namespace orvane::packet {

enum class StdvLayout : std::uint8_t {
  Standard,
  ZenthV7,
  ZenthV4,
  /// Neither a Zenth header nor 10-byte points: dropped without a message.
  Ignored,
};

/// Chooses the layout of an STDV packet from its version and size bytes.
/// Fails only for a payload shorter than 24 bytes.
Result<StdvLayout, ParserError> stdv_layout(std::span<const std::uint8_t> payload);

/// Standard layout: checks the packet, records its sequence id in `sequences`
/// (only once every check passed) and converts its points.
Result<SharedPoints, ParserError> parse_stdv(std::span<const std::uint8_t> payload, PacketOrigin origin,
                                             SequenceTable& sequences);

/// Reflectivity of each index byte of the standard layout.
inline constexpr std::array<std::uint16_t, 256> REFLECTIVITY_TABLE = [] {
  std::array<std::uint16_t, 256> t{};
  for (std::uint16_t i = 0; i < 128; ++i) t[i] = i;
  constexpr std::uint16_t high[128] = {
      131,  135,  138,  142,  147,  151,  155,  160,  164,  169,  174,  179,  184,  190,  195,  201,
      207,  213,  219,  225,  232,  239,  246,  253,  260,  268,  276,  284,  292,  300,  309,  318,
      327,  337,  348,  357,  367,  378,  389,  400,  412,  424,  436,  449,  462,  475,  489,  504,
      518,  533,  549,  565,  581,  598,  616,  633,  652,  671,  690,  711,  731,  752,  774,  797,
      820,  844,  869,  894,  920,  947,  974,  1003, 1032, 1062, 1093, 1124, 1157, 1191, 1226, 1261,
      1298, 1336, 1375, 1415, 1456, 1498, 1542, 1587, 1633, 1680, 1729, 1780, 1831, 1885, 1940, 1996,
      2054, 2114, 2176, 2239, 2304, 2371, 2440, 2511, 2584, 2660, 2737, 2817, 2899, 2983, 3070, 3159,
      3251, 3346, 3443, 3543, 3647, 3753, 3862, 3974, 4090, 4209, 4332, 4458, 4588, 4721, 4859, 5000};
  for (int i = 0; i < 128; ++i) t[128 + i] = high[i];
  return t;
}();

}  // namespace orvane::packet
