// The per-point loops of the decoders of whole batches, each in a portable
// form and, where the processor has it, an AVX2 form chosen at run time. Both
// forms give the same bytes; the tests compare them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <orvane/packet/point.hpp>
#include <orvane/packet/zenth_settings.hpp>

namespace orvane::packet::kernel {

enum class Isa : std::uint8_t { Portable, Avx2 };

/// The widest form this processor runs (checked once).
Isa best_isa() noexcept;

/// Zenth v7: the 520 records of 7 bytes at `records` (the packet ends at
/// `end`) into 520 raw points, or 1560 in `AmbientX3`. `base` holds the
/// packet's flags; channel ids count from 0, time stamps and transmitter
/// values are 0.
void zenth_v7_points(Isa isa, const std::uint8_t* records, const std::uint8_t* end, RawPoint* out,
                     std::int32_t raw_x, std::uint16_t base, zenth::IntensityMode mode) noexcept;

/// Standard STDV: `n` points of 10 bytes at `src` (the packet ends at `end`).
void stdv_points(Isa isa, const std::uint8_t* src, const std::uint8_t* end, std::size_t n, Point* out) noexcept;

}  // namespace orvane::packet::kernel

// Compilers that take per-function target attributes on x86 build the AVX2
// forms; the others build only the portable ones.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define ORVANE_PACKET_AVX2 1
#define ORVANE_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define ORVANE_PACKET_AVX2 0
#endif
