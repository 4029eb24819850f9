// The decoders' inner loops in each form this build has: plain C++ and the
// vector forms for the instruction sets the processor may have. A decoder
// takes the last (widest) form the processor runs; the tests run them all
// against the plain definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <orvane/packet/point.hpp>

namespace orvane::packet::forms {

/// Sum and sum of squares of the 128 noise bins of a histogram.
struct NoiseSums {
  std::uint32_t sum = 0;      ///< at most 128 × 65535
  std::uint64_t squares = 0;  ///< at most 128 × 65535²
};

/// What an ADCS packet's bins give its record.
struct HistogramSummary {
  std::uint16_t largest = 0;  ///< the largest bin
  std::size_t last = 0;       ///< the last bin holding it
  NoiseSums noise;            ///< over the last 128 bins
};

/// Over the 642 little-endian bins of an ADCS packet, in place.
struct Histogram {
  const char* name;
  /// The summary. On the way, the 1284 bytes of the bins are copied to the
  /// first of the 1376 bytes at `samples` and the other 92 are zeroed.
  HistogramSummary (*summary)(const std::uint8_t* bins, std::uint8_t* samples) noexcept;
};

/// The 12-byte points of an SRAX packet into records.
struct SraxPoints {
  const char* name;
  void (*decode)(RawPoint* out, const std::uint8_t* points, std::size_t count) noexcept;
};

/// HRAD records of a run of slots no packet has filled yet: `count` points
/// at `points` into the records from `out`, channel ids from `first_slot`
/// (modulo 65536), transmitter values `transmitters[e]` for the map entry `e`
/// of each point in `entries` (entries from 40 up name the first; the 44
/// bytes from `transmitters` readable), or 0 where `transmitters` is null
/// (`entries` is then not read).
struct HradFresh {
  const char* name;
  void (*records)(RawPoint* out, const std::uint8_t* points, std::size_t count, std::size_t first_slot,
                  std::int32_t raw_x, std::uint16_t base, const std::uint16_t* entries,
                  const std::uint8_t* transmitters) noexcept;
};

/// Every form the processor runs, plain first, widest last.
std::vector<Histogram> histogram_forms();
std::vector<SraxPoints> srax_point_forms();
std::vector<HradFresh> hrad_fresh_forms();

}  // namespace orvane::packet::forms
