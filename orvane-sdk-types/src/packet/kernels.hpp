// The per-point loops of the decoders of whole batches, each in a portable
// form and, where the processor has it, an AVX2 form chosen at run time. Both
// forms give the same bytes; the tests compare them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <orvane/packet/point.hpp>
#include <orvane/packet/zenth_settings.hpp>

namespace orvane::packet::kernel {

/// Ordered: each form's processors run the ones before it.
enum class Isa : std::uint8_t { Portable, Avx2, Avx512 };

/// The widest form this processor runs (checked once).
Isa best_isa() noexcept;

/// Zenth v7: the 520 records of 7 bytes at `records` (the packet ends at
/// `end`) into 520 raw points, or 1560 in `AmbientX3`. `base` holds the
/// packet's flags; channel ids count from 0, time stamps and transmitter
/// values are 0.
void zenth_v7_points(Isa isa, const std::uint8_t* records, const std::uint8_t* end, RawPoint* out,
                     std::int32_t raw_x, std::uint16_t base, zenth::IntensityMode mode) noexcept;

/// What a Zenth v4 packet and its settings fix for all of its channels.
struct ZenthV4Setup {
  std::int32_t raw_x = 0;
  std::uint16_t base = 0;  ///< the packet's flags
  bool second = false;     ///< second return
  bool wide_intensity = false;
  std::uint32_t threshold = 0;  ///< ghost test; 0 leaves it out
};

/// Zenth v4: transmitter values of the 520 channels from the packet's 40
/// (`transmitters`, 48 readable bytes) through `map` (null: all take the
/// first) from entry `map_offset` on.
void zenth_v4_transmitters(Isa isa, const std::uint8_t* transmitters, const std::uint16_t* map, std::size_t map_size,
                           std::size_t map_offset, std::uint8_t* tx_of) noexcept;

/// Zenth v4: the 520 records of 7 bytes at `records` (the packet ends at
/// `end`) into 520 raw points, the ghost test included.
void zenth_v4_points(Isa isa, const std::uint8_t* records, const std::uint8_t* end, RawPoint* out,
                     const std::uint8_t* tx_of, const ZenthV4Setup& setup) noexcept;

/// Standard STDV: `n` points of 10 bytes at `src` (the packet ends at `end`).
void stdv_points(Isa isa, const std::uint8_t* src, const std::uint8_t* end, std::size_t n, Point* out) noexcept;

}  // namespace orvane::packet::kernel

// Compilers that take per-function target attributes on x86 build the AVX2
// forms; the others build only the portable ones.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define ORVANE_PACKET_AVX2 1
#define ORVANE_TARGET_AVX2 __attribute__((target("avx2")))
#define ORVANE_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))
#else
#define ORVANE_PACKET_AVX2 0
#endif
