/*
 * Turns one version 4 packet into 520 raw points. The parser checks lengths and header, advances
 * the sequence table, gathers the per-packet choices in a setup, then has one kernel fill a
 * transmitter value per channel and another write the points. With a threshold set, the point
 * kernel first passes over the reference points to find the ghost window and only then decodes.
 * The wide loops return how many channels they finished and the portable loops carry on from
 * there, so both forms must give the same result for a record.
 */
#include <orvane/packet/zenth.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <limits>

#include "batch_pool.hpp"
#include "kernels.hpp"
#include "le.hpp"
#include "store.hpp"
#include "zenth_wide.hpp"


namespace orvane::packet {

namespace {
// A record is three little-endian 16-bit words (first range, second range, intensity word)
// followed by the flag byte.
constexpr std::size_t RECORD_SIZE = 7;
// This value of header byte 5 moves the start of the body from byte 24 to byte 28.
constexpr std::uint8_t WIDE_HEADER_FORM = 68;
constexpr std::size_t TRANSMITTERS = 40;

// The window of ranges the ghost test replaces, around the references' mean.
struct Window {
  std::uint32_t lo, hi;
};
// The count must not be 0. The mean is rounded down and both edges stop at the limits of the type
// instead of wrapping: sum 3010 over 3 references gives mean 1003, so threshold 50 yields
// 953..1053 and threshold 2000 yields 0..3003.
Window window_of(std::uint32_t reference_sum, std::uint32_t reference_count, std::uint32_t threshold) noexcept {
  const std::uint32_t mean = reference_sum / reference_count;
  const std::uint32_t lo = threshold > mean ? 0 : mean - threshold;
  const std::uint32_t hi = threshold > std::numeric_limits<std::uint32_t>::max() - mean
                               ? std::numeric_limits<std::uint32_t>::max()
                               : mean + threshold;
  return {lo, hi};
}

void transmitters_portable(const std::uint8_t* transmitters, const std::uint16_t* map, std::size_t map_size,
                           std::size_t map_offset, std::size_t first, std::uint8_t* tx_of) noexcept {
  for (std::size_t i = first; i < ZENTH_CHANNELS; ++i) {
    const std::size_t c = i + map_offset;
    // A missing map, a channel past its end and an entry of 40 or more all fall back to
    // transmitter 0, so the lookup below stays inside the 40 values.
    const std::size_t t = map && map_size > c && map[c] < TRANSMITTERS ? map[c] : 0;
    tx_of[i] = transmitters[t];
  }
}

// Sum and count of the ranges of reference points (flag byte bit 5 or 6).
void references_portable(const std::uint8_t* records, std::size_t first, bool second, std::uint32_t& sum,
                         std::uint32_t& count) noexcept {
  for (std::size_t i = first; i < ZENTH_CHANNELS; ++i) {
    const std::uint8_t* rec = records + i * RECORD_SIZE;
    // Either bit makes the point count once: flag bytes 0x20, 0x40 and 0x60 all give 1, and 0x10
    // gives 0. The results are added to the caller's totals, which may already hold the channels
    // before `first`.
    const std::uint32_t reference = (rec[6] >> 5) & 3u ? 1u : 0u;
    sum += reference * le::u16(second ? rec + 2 : rec);
    count += reference;
  }
}

// This is the plain statement of the decoding that the wide forms repeat; a change to the rules
// here must be made in v4_avx2 and v4_avx512 too.
void v4_portable(const std::uint8_t* records, std::size_t first, RawPoint* out, const std::uint8_t* tx_of,
                 const kernel::ZenthV4Setup& s, const Window* ghosts) noexcept {
  // Flag byte bits 4, 5 and 6 give flags 0x0001, 0x0100 and 0x0002.
  std::uint16_t flags_of[8];
  // All eight combinations of the three bits are worked out once, with the packet's base flags
  // included, so the loop needs a single lookup per record.
  for (unsigned k = 0; k < 8; ++k) {
    flags_of[k] = static_cast<std::uint16_t>(s.base | ((k & 1u) ? flag::RETURN_BIT0 : 0) |
                                             ((k & 2u) ? flag::RETURN_BIT8 : 0) | ((k & 4u) ? flag::RETURN_BIT1 : 0));
  }
  for (std::size_t i = first; i < ZENTH_CHANNELS; ++i) {
    const std::uint8_t* rec = records + i * RECORD_SIZE;
    const std::uint16_t r1 = le::u16(rec);
    const std::uint16_t r2 = le::u16(rec + 2);
    const std::uint16_t v = le::u16(rec + 4);
    const std::uint32_t b = rec[6];
    std::uint32_t range = s.second ? r2 : r1;
    // The low nibble of the flag byte extends the intensity word at the top. With nibble 3 and
    // word 0xFC05, the second intensity is 3 * 64 + 63 = 255, the first is the low ten bits, 5,
    // and the wide one is 0x3FC0.
    const auto second_intensity = static_cast<std::uint16_t>(((b & 0x0Fu) << 6) | (v >> 10));
    std::uint16_t intensity;
    if (s.wide_intensity) {
      intensity = static_cast<std::uint16_t>(((b & 0x0Fu) << 12) | (v >> 4));
    } else if (s.second) {
      intensity = second_intensity;
    } else {
      intensity = v & 0x3FFu;
    }
    std::uint16_t flags = flags_of[(b >> 4) & 7u];
    // Non-reference points whose range lies near the references' mean are
    // ghosts: they take the second return, or are marked invalid without one.
    if (ghosts && !(flags & flag::REFERENCE) && range >= ghosts->lo && range <= ghosts->hi) {
      if (r2 == 0) {
        flags |= flag::INVALID;
      } else {
        range = r2;
        intensity = second_intensity;
        flags |= flag::GHOST_REPLACED;
      }
    }
    store::raw_point(out[i], s.raw_x, 0, range, intensity, 0, flags, static_cast<std::uint16_t>(i), tx_of[i]);
  }
}

#if ORVANE_PACKET_AVX2
// A shuffle index with its top bit set writes a zero byte, which clears the eighth byte of each
// word.
constexpr std::int8_t Z = -1;

// The two records at bytes 0 and 7 of each lane as 64-bit words:
// r1 | r2 << 16 | intensity word << 32 | flag byte << 48.
ORVANE_TARGET_AVX2 inline __m256i fields4(const std::uint8_t* rec) noexcept {
  const __m256i pick = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, Z, 7, 8, 9, 10, 11, 12, 13, Z,  //
                                        0, 1, 2, 3, 4, 5, 6, Z, 7, 8, 9, 10, 11, 12, 13, Z);
  // The shuffle cannot move bytes across 128-bit lanes, so records 2 and 3 are loaded into the
  // upper lane from byte 14 on. The second load ends at byte 30, which sets the bound in the
  // callers' loops.
  const __m256i src = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rec))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(rec + 14)), 1);
  return _mm256_shuffle_epi8(src, pick);
}

// Each step reads 30 bytes: four records and two bytes past them.
ORVANE_TARGET_AVX2 std::size_t references_avx2(const std::uint8_t* records, const std::uint8_t* end, bool second,
                                               std::uint32_t& sum, std::uint32_t& count) noexcept {
  const __m256i low16 = _mm256_set1_epi64x(0xFFFF);
  const __m256i ref_bits = _mm256_set1_epi64x(0x60ll << 48);
  const __m256i zero = _mm256_setzero_si256();
  __m256i sums = zero, counts = zero;
  std::size_t i = 0;
  const std::uint8_t* rec = records;
  // The second condition keeps the two extra bytes inside the packet. When they are not there, the
  // loop stops early and the portable form takes the remaining records.
  for (; i + 4 <= ZENTH_CHANNELS && rec + 30 <= end; i += 4, rec += 4 * RECORD_SIZE) {
    const __m256i f = fields4(rec);
    const __m256i range = _mm256_and_si256(second ? _mm256_srli_epi64(f, 16) : f, low16);
    // All ones for a reference point.
    const __m256i not_ref = _mm256_cmpeq_epi64(_mm256_and_si256(f, ref_bits), zero);
    sums = _mm256_add_epi64(sums, _mm256_andnot_si256(not_ref, range));
    // `not_ref` is all ones for a point with neither bit set. Turned round, it is -1 for a
    // reference, and subtracting -1 adds one to the count.
    counts = _mm256_sub_epi64(counts, _mm256_xor_si256(not_ref, _mm256_set1_epi64x(-1)));
  }
  alignas(32) std::uint64_t s[4], c[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(s), sums);
  _mm256_store_si256(reinterpret_cast<__m256i*>(c), counts);
  sum += static_cast<std::uint32_t>(s[0] + s[1] + s[2] + s[3]);
  count += static_cast<std::uint32_t>(c[0] + c[1] + c[2] + c[3]);
  return i;
}

// `available` counts the map entries from `map` on and must not exceed the room in `tx_of`. Fewer
// than 32 entries at the end are left to the caller.
ORVANE_TARGET_AVX2 std::size_t transmitters_avx2(const std::uint8_t* transmitters, const std::uint16_t* map,
                                                 std::size_t available, std::uint8_t* tx_of) noexcept {
  // Three 16-byte loads read 48 bytes although there are 40 values, so the 8 bytes after them must
  // be readable; the packet body has them. Indexes stop at 39, so those bytes are never picked.
  const __m256i t0 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(transmitters)));
  const __m256i t1 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(transmitters + 16)));
  const __m256i t2 = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(transmitters + 32)));
  const __m256i last = _mm256_set1_epi16(TRANSMITTERS - 1);
  std::size_t i = 0;
  for (; i + 32 <= available; i += 32) {
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(map + i));
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(map + i + 16));
    // Entries past the transmitters name the first.
    lo = _mm256_and_si256(lo, _mm256_cmpeq_epi16(_mm256_min_epu16(lo, last), lo));
    hi = _mm256_and_si256(hi, _mm256_cmpeq_epi16(_mm256_min_epu16(hi, last), hi));
    // Packing works within each 128-bit lane and leaves the quarters in the order lo, hi, lo, hi;
    // the permute puts them back in channel order. No index is above 39, so the saturation changes
    // nothing.
    const __m256i idx = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
    // Each shuffle uses the low four bits of the index on its own 16 values, and the compares
    // choose among the three. Index 37 picks byte 5 of the third table. It is also above 15, so
    // the blend for the third table must come last.
    const __m256i v0 = _mm256_shuffle_epi8(t0, idx);
    const __m256i v1 = _mm256_shuffle_epi8(t1, idx);
    const __m256i v2 = _mm256_shuffle_epi8(t2, idx);
    const __m256i from1 = _mm256_cmpgt_epi8(idx, _mm256_set1_epi8(15));
    const __m256i from2 = _mm256_cmpgt_epi8(idx, _mm256_set1_epi8(31));
    const __m256i tx = _mm256_blendv_epi8(_mm256_blendv_epi8(v0, v1, from1), v2, from2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(tx_of + i), tx);
  }
  return i;
}

// The template arguments must agree with `s.second`, `s.wide_intensity` and the presence of a
// window; v4_wide makes that match. They take these choices out of the loop.
template <bool GHOSTS, bool SECOND, bool WIDE>
ORVANE_TARGET_AVX2 std::size_t v4_avx2(const std::uint8_t* records, const std::uint8_t* end, RawPoint* out,
                                       const std::uint8_t* tx_of, const kernel::ZenthV4Setup& s,
                                       const Window* ghosts) noexcept {
  // The cast to unsigned keeps the upper half of the 64-bit word zero.
  const __m256i a = _mm256_set1_epi64x(static_cast<std::uint32_t>(s.raw_x));
  const __m256i base = _mm256_set1_epi64x(s.base);
  const __m256i low16 = _mm256_set1_epi64x(0xFFFF);
  const __m256i nibble = _mm256_set1_epi64x(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ref_bits = _mm256_set1_epi64x(0x60ll << 48);
  // Outside the window when lo > range or range > hi; without the test the
  // window is empty.
  const __m256i lo = _mm256_set1_epi64x(ghosts ? static_cast<long long>(ghosts->lo) : 1ll << 40);
  const __m256i hi = _mm256_set1_epi64x(ghosts ? static_cast<long long>(ghosts->hi) : 0);
  // The channel number sits in bits 16 to 31 of the third word. The largest is 519, so the counter
  // never carries into the transmitter above it.
  __m256i channel = _mm256_setr_epi64x(0ll << 16, 1ll << 16, 2ll << 16, 3ll << 16);
  const __m256i step = _mm256_set1_epi64x(4ll << 16);
  std::size_t i = 0;
  const std::uint8_t* rec = records;
  for (; i + 4 <= ZENTH_CHANNELS && rec + 30 <= end; i += 4, rec += 4 * RECORD_SIZE) {
    const __m256i f = fields4(rec);
    const __m256i r1 = _mm256_and_si256(f, low16);
    const __m256i r2 = _mm256_and_si256(_mm256_srli_epi64(f, 16), low16);
    const __m256i v = _mm256_and_si256(_mm256_srli_epi64(f, 32), low16);
    const __m256i b = _mm256_srli_epi64(f, 48);
    const __m256i b_low = _mm256_and_si256(b, nibble);
    const __m256i second_intensity = _mm256_or_si256(_mm256_slli_epi64(b_low, 6), _mm256_srli_epi64(v, 10));
    __m256i range = SECOND ? r2 : r1;
    __m256i intensity;
    if constexpr (WIDE) {
      intensity = _mm256_or_si256(_mm256_slli_epi64(b_low, 12), _mm256_srli_epi64(v, 4));
    } else if constexpr (SECOND) {
      intensity = second_intensity;
    } else {
      intensity = _mm256_and_si256(v, _mm256_set1_epi64x(0x3FF));
    }
    // Flag byte bits 4, 5 and 6 give flags 0x0001, 0x0100 and 0x0002.
    const __m256i w = _mm256_srli_epi64(b, 4);
    // The shifts move each bit to its flag: for flag byte 0x50, `w` is 5, bit 0 stays 1 and bit 2
    // becomes 2, giving 0x0003 on top of the base.
    __m256i flags = _mm256_or_si256(
        _mm256_or_si256(base, _mm256_and_si256(w, _mm256_set1_epi64x(1))),
        _mm256_or_si256(_mm256_slli_epi64(_mm256_and_si256(w, _mm256_set1_epi64x(2)), 7),
                        _mm256_srli_epi64(_mm256_and_si256(w, _mm256_set1_epi64x(4)), 1)));
    // The ghost test: non-reference points inside the window.
    if constexpr (GHOSTS) {
      // The compares are signed, which is right here because ranges and window edges are below
      // 2^32 in 64-bit lanes.
      const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi64(lo, range), _mm256_cmpgt_epi64(range, hi));
      const __m256i not_ref = _mm256_cmpeq_epi64(_mm256_and_si256(f, ref_bits), zero);
      const __m256i ghost = _mm256_andnot_si256(outside, not_ref);
      const __m256i no_second = _mm256_cmpeq_epi64(r2, zero);
      // A ghost falls in exactly one of two groups, by whether its second range is zero. Only the
      // replaced group changes range and intensity, as in the portable form.
      const __m256i invalid = _mm256_and_si256(ghost, no_second);
      const __m256i replaced = _mm256_andnot_si256(no_second, ghost);
      range = _mm256_blendv_epi8(range, r2, replaced);
      intensity = _mm256_blendv_epi8(intensity, second_intensity, replaced);
      const __m256i marks = _mm256_or_si256(_mm256_and_si256(invalid, _mm256_set1_epi64x(flag::INVALID)),
                                            _mm256_and_si256(replaced, _mm256_set1_epi64x(flag::GHOST_REPLACED)));
      flags = _mm256_or_si256(flags, marks);
    }

    std::uint32_t tx4;
    // The four transmitter bytes are copied out whole, then widened to one per 64-bit lane and
    // moved up to bit 32.
    std::memcpy(&tx4, tx_of + i, 4);
    const __m256i tx = _mm256_slli_epi64(_mm256_cvtepu8_epi64(_mm_cvtsi32_si128(static_cast<int>(tx4))), 32);
    // Each point is stored as three 64-bit words: `a`, then range with intensity from bit 32, then
    // flags with channel from bit 16 and transmitter from bit 32. This must stay in step with the
    // layout of RawPoint.
    const __m256i bw = _mm256_or_si256(range, _mm256_slli_epi64(intensity, 32));
    const __m256i cw = _mm256_or_si256(_mm256_or_si256(flags, channel), tx);
    kernel::store_raw4(out + i, a, bw, cw);
    channel = _mm256_add_epi64(channel, step);
  }
  return i;
}

// Eight records a step: r1 | r2 << 16 | intensity word << 32 | flag byte << 48
// per 64-bit lane from one byte permute (fixed at compile time).
constexpr auto FIELDS8 = [] {
  std::array<std::uint8_t, 64> index{};
  std::uint64_t keep = 0;
  for (std::size_t q = 0; q < 8; ++q) {
    for (std::size_t j = 0; j < 7; ++j) {
      // Record q starts at byte 7q and goes to word q: record 3 fills bytes 24 to 30 from bytes 21
      // to 27. Byte 31 has no bit in `keep` and is zeroed.
      index[8 * q + j] = static_cast<std::uint8_t>(7 * q + j);
      keep |= std::uint64_t{1} << (8 * q + j);
    }
  }
  return std::pair{index, keep};
}();

// Sixty-four channels a step: the 40 transmitter values fit one register,
// and one byte permute looks all of them up.
ORVANE_TARGET_AVX512 std::size_t transmitters_avx512(const std::uint8_t* transmitters, const std::uint16_t* map,
                                                     std::size_t available, std::uint8_t* tx_of) noexcept {
  // The mask admits 48 bytes, as in the AVX2 form, and zeroes the rest of the register.
  const __m512i table = _mm512_maskz_loadu_epi8(0x0000FFFFFFFFFFFFull, transmitters);
  const __m512i count = _mm512_set1_epi16(TRANSMITTERS);
  std::size_t i = 0;
  for (; i + 64 <= available; i += 64) {
    __m512i lo = _mm512_loadu_si512(map + i);
    __m512i hi = _mm512_loadu_si512(map + i + 32);
    // Entries past the transmitters name the first.
    lo = _mm512_maskz_mov_epi16(_mm512_cmplt_epu16_mask(lo, count), lo);
    hi = _mm512_maskz_mov_epi16(_mm512_cmplt_epu16_mask(hi, count), hi);
    // This narrowing keeps the entries in order across the whole register, so no permute is needed
    // to repair lanes as in the AVX2 form.
    const __m512i idx =
        _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi16_epi8(lo)), _mm512_cvtepi16_epi8(hi), 1);
    _mm512_storeu_si512(tx_of + i, _mm512_permutexvar_epi8(idx, table));
  }
  // The AVX2 form takes a remaining block of 32 if there is one. The sum counts from the original
  // start, so the caller can pass it straight on as the first channel left.
  return i + transmitters_avx2(transmitters, map + i, available - i, tx_of + i);
}

// Sixteen records a step from their 112 bytes: range | flag byte << 16 in
// each 32-bit lane, from one two-register byte permute.
ORVANE_TARGET_AVX512 std::size_t references_avx512(const std::uint8_t* records, const std::uint8_t* end, bool second,
                                                   std::uint32_t& sum, std::uint32_t& count) noexcept {
  alignas(64) std::uint8_t index[64];
  for (int j = 0; j < 16; ++j) {
    // Indexes of 64 and more select from the second register. For record 10 and the second return,
    // the range comes from bytes 72 and 73 and the flag byte from byte 76.
    const int o = 7 * j + (second ? 2 : 0);
    index[4 * j] = static_cast<std::uint8_t>(o);
    index[4 * j + 1] = static_cast<std::uint8_t>(o + 1);
    index[4 * j + 2] = static_cast<std::uint8_t>(7 * j + 6);
    index[4 * j + 3] = 0;
  }
  const __m512i pick = _mm512_load_si512(index);
  constexpr __mmask64 KEEP = 0x7777777777777777ull;
  const __m512i low16 = _mm512_set1_epi32(0xFFFF);
  const __m512i ref_bits = _mm512_set1_epi32(0x60 << 16);
  // At most 33 ranges of 65535 per lane.
  __m512i sums = _mm512_setzero_si512();
  std::uint32_t refs = 0;
  std::size_t i = 0;
  const std::uint8_t* rec = records;
  // The two loads take 64 and 48 bytes, exactly sixteen records, so nothing past them is read. 520
  // is not a multiple of 16: 32 steps cover 512 channels and the portable form adds the last 8.
  for (; i + 16 <= ZENTH_CHANNELS && rec + 112 <= end; i += 16, rec += 16 * RECORD_SIZE) {
    const __m512i s0 = _mm512_loadu_si512(rec);
    const __m512i s1 = _mm512_maskz_loadu_epi8(0x0000FFFFFFFFFFFFull, rec + 64);
    const __m512i w = _mm512_maskz_permutex2var_epi8(KEEP, s0, pick, s1);
    // The test sets a lane's bit when either reference bit is present; the same mask then selects
    // the ranges to add and is counted for the number of references.
    const __mmask16 ref = _mm512_test_epi32_mask(w, ref_bits);
    sums = _mm512_mask_add_epi32(sums, ref, sums, _mm512_and_si512(w, low16));
    refs += static_cast<std::uint32_t>(__builtin_popcount(ref));
  }
  alignas(64) std::uint32_t lanes[16];
  _mm512_store_si512(lanes, sums);
  for (std::uint32_t x : lanes) sum += x;
  count += refs;
  return i;
}

// It gives the same points as v4_avx2 and has the same demands on its template arguments, with
// eight records a step.
template <bool GHOSTS, bool SECOND, bool WIDE>
ORVANE_TARGET_AVX512 std::size_t v4_avx512(const std::uint8_t* records, const std::uint8_t* end, RawPoint* out,
                                           const std::uint8_t* tx_of, const kernel::ZenthV4Setup& s,
                                           const Window* ghosts) noexcept {
  const __m512i pick = _mm512_loadu_si512(FIELDS8.first.data());
  const __m512i a = _mm512_set1_epi64(static_cast<std::uint32_t>(s.raw_x));
  const __m512i low16 = _mm512_set1_epi64(0xFFFF);
  const __m512i ref_bits = _mm512_set1_epi64(0x60ll << 48);
  const __m512i lo = _mm512_set1_epi64(ghosts ? static_cast<long long>(ghosts->lo) : 0);
  // window_of never returns `hi` below `lo`, so this difference does not wrap.
  const __m512i width = _mm512_set1_epi64(ghosts ? static_cast<long long>(ghosts->hi - ghosts->lo) : 0);
  const __m512i invalid = _mm512_set1_epi64(flag::INVALID);
  const __m512i replaced_flag = _mm512_set1_epi64(flag::GHOST_REPLACED);
  // The flags of flag byte bits 4, 5 and 6, looked up by the lane's bits 52..54.
  alignas(64) std::uint64_t flags_of[8];
  for (unsigned k = 0; k < 8; ++k) {
    flags_of[k] = s.base | ((k & 1u) ? flag::RETURN_BIT0 : 0) | ((k & 2u) ? flag::RETURN_BIT8 : 0) |
                  ((k & 4u) ? flag::RETURN_BIT1 : 0);
  }
  const __m512i flag_table = _mm512_load_si512(flags_of);
  // range | intensity << 32 lie in the fields word: the first range and the
  // intensity word's low 10 bits in place; the second range 16 bits up; the
  // second-return intensity (flag byte low nibble above the intensity word's
  // top 6 bits) 10 bits up; the wide intensity (the nibble above the word's
  // top 12 bits) 4 bits up.
  const __m512i intensity_10 = _mm512_set1_epi64(0x3FFll << 32);
  const __m512i intensity_16 = _mm512_set1_epi64(0xFFFFll << 32);
  __m512i channel = _mm512_setr_epi64(0ll << 16, 1ll << 16, 2ll << 16, 3ll << 16, 4ll << 16, 5ll << 16, 6ll << 16,
                                      7ll << 16);
  const __m512i step = _mm512_set1_epi64(8ll << 16);
  std::size_t i = 0;
  const std::uint8_t* rec = records;
  // The bound asks only for the 56 bytes of the eight records. 520 is 65 steps of 8, so a full
  // packet leaves no record to the portable form.
  for (; i + 8 <= ZENTH_CHANNELS && rec + 56 <= end; i += 8, rec += 8 * RECORD_SIZE) {
    const __m512i f = _mm512_maskz_permutexvar_epi8(FIELDS8.second, pick, kernel::load_records8(rec));
    const __m512i second_range = _mm512_and_si512(_mm512_srli_epi64(f, 16), low16);
    // The shift brings the top six bits of the intensity word to bits 32 to 37 and the nibble to
    // bits 38 to 41; the mask drops the second range below and the flag bits above.
    const __m512i second_intensity = _mm512_and_si512(_mm512_srli_epi64(f, 10), intensity_10);
    const __m512i range = SECOND ? second_range : _mm512_and_si512(f, low16);
    __m512i intensity;
    if constexpr (WIDE) {
      intensity = _mm512_and_si512(_mm512_srli_epi64(f, 4), intensity_16);
    } else if constexpr (SECOND) {
      intensity = second_intensity;
    } else {
      intensity = _mm512_and_si512(f, intensity_10);
    }
    __m512i bw = _mm512_or_si512(range, intensity);
    // The permute uses only the low three bits of each index, so bit 7 of the flag byte, which
    // also survives the shift, has no effect.
    __m512i flags = _mm512_permutexvar_epi64(_mm512_srli_epi64(f, 52), flag_table);
    if constexpr (GHOSTS) {
      // Non-reference points inside the window: range - lo, wrapped, is at
      // most hi - lo.
      const __mmask8 ghost = _mm512_cmple_epu64_mask(_mm512_sub_epi64(range, lo), width) &
                             _mm512_testn_epi64_mask(f, ref_bits);
      const __mmask8 has_second = _mm512_test_epi64_mask(f, _mm512_set1_epi64(0xFFFF0000ll));
      bw = _mm512_mask_mov_epi64(bw, ghost & has_second, _mm512_or_si512(second_range, second_intensity));
      // The blend takes the second operand where the mask is set, so ghosts with a second return
      // are marked replaced and the others invalid.
      flags = _mm512_mask_or_epi64(flags, ghost, flags, _mm512_mask_blend_epi64(has_second, invalid, replaced_flag));
    }
    const __m128i tx8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(tx_of + i));
    const __m512i tx = _mm512_slli_epi64(_mm512_cvtepu8_epi64(tx8), 32);
    // The constant 0xFE is the truth table of a three-way OR.
    const __m512i cw = _mm512_ternarylogic_epi64(flags, channel, tx, 0xFE);
    kernel::store_raw8(out + i, a, bw, cw);
    channel = _mm512_add_epi64(channel, step);
  }
  return i;
}

// Either wide form reaches the last record of a packet of full length.
template <bool GHOSTS>
std::size_t v4_wide(kernel::Isa isa, const std::uint8_t* records, const std::uint8_t* end, RawPoint* out,
                    const std::uint8_t* tx_of, const kernel::ZenthV4Setup& s, const Window* ghosts) noexcept {
  // The run-time choices are turned into template arguments once per packet. Any other value of
  // `isa` runs the AVX2 forms, so callers must come here only with Avx2 or above.
  if (isa == kernel::Isa::Avx512) {
    if (s.second) {
      return s.wide_intensity ? v4_avx512<GHOSTS, true, true>(records, end, out, tx_of, s, ghosts)
                              : v4_avx512<GHOSTS, true, false>(records, end, out, tx_of, s, ghosts);
    }
    return s.wide_intensity ? v4_avx512<GHOSTS, false, true>(records, end, out, tx_of, s, ghosts)
                            : v4_avx512<GHOSTS, false, false>(records, end, out, tx_of, s, ghosts);
  }
  if (s.second) {
    return s.wide_intensity ? v4_avx2<GHOSTS, true, true>(records, end, out, tx_of, s, ghosts)
                            : v4_avx2<GHOSTS, true, false>(records, end, out, tx_of, s, ghosts);
  }
  return s.wide_intensity ? v4_avx2<GHOSTS, false, true>(records, end, out, tx_of, s, ghosts)
                          : v4_avx2<GHOSTS, false, false>(records, end, out, tx_of, s, ghosts);
}
#endif

}  // namespace

void kernel::zenth_v4_transmitters(Isa isa, const std::uint8_t* transmitters, const std::uint16_t* map,
                                   std::size_t map_size, std::size_t map_offset, std::uint8_t* tx_of) noexcept {
  // This also keeps `map_size - map_offset` below from wrapping. A map of 520 entries has none for
  // the second column at offset 520, so there every channel gets the first transmitter.
  if (!map || map_size <= map_offset) {
    std::fill(tx_of, tx_of + ZENTH_CHANNELS, transmitters[0]);
    return;
  }
  std::size_t done = 0;
#if ORVANE_PACKET_AVX2
  if (isa == Isa::Avx512) {
    // The limit of 520 keeps a longer map from writing past `tx_of`.
    done = transmitters_avx512(transmitters, map + map_offset, std::min(map_size - map_offset, ZENTH_CHANNELS), tx_of);
  } else if (isa == Isa::Avx2) {
    done = transmitters_avx2(transmitters, map + map_offset, std::min(map_size - map_offset, ZENTH_CHANNELS), tx_of);
  }
#else
  (void)isa;
#endif
  // `done` counts channels, not map entries, so the offset is passed again here along with the
  // whole map.
  transmitters_portable(transmitters, map, map_size, map_offset, done, tx_of);
}

void kernel::zenth_v4_points(Isa isa, const std::uint8_t* records, const std::uint8_t* end, RawPoint* out,
                             const std::uint8_t* tx_of, const ZenthV4Setup& setup) noexcept {
  Window window{};
  const Window* ghosts = nullptr;
  // The mean needs the references of all channels, so this pass must finish before the first point
  // is tested. A threshold of 0 skips it.
  if (setup.threshold != 0) {
    std::uint32_t sum = 0;  // 520 ranges of at most 65535 fit in 32 bits
    std::uint32_t count = 0;
    std::size_t done = 0;
#if ORVANE_PACKET_AVX2
    if (isa == Isa::Avx512) done = references_avx512(records, end, setup.second, sum, count);
    if (isa == Isa::Avx2) done = references_avx2(records, end, setup.second, sum, count);
#endif
    references_portable(records, done, setup.second, sum, count);
    // Without references there is no mean and the division would be by zero, so the packet is
    // decoded without a ghost test.
    if (count > 0) {
      window = window_of(sum, count, setup.threshold);
      ghosts = &window;
    }
  }
  std::size_t done = 0;
#if ORVANE_PACKET_AVX2
  if (isa >= Isa::Avx2) {
    // The window pointer and the template argument are chosen together, so the forms that test for
    // ghosts always have a window to read.
    done = ghosts ? v4_wide<true>(isa, records, end, out, tx_of, setup, ghosts)
                  : v4_wide<false>(isa, records, end, out, tx_of, setup, ghosts);
  }
#else
  (void)isa;
  (void)end;
#endif
  // With no wide form in use `done` is 0 and this decodes the whole packet; otherwise it takes
  // only the records left over.
  v4_portable(records, done, out, tx_of, setup, ghosts);
}

Result<SharedRawPoints, ParserError> parse_zenth_v4(std::span<const std::uint8_t> p, PacketOrigin origin,
                                                    SequenceTable& sequences, const stdv::Config* settings) {
  // 24 bytes cover every header field read below, up to the sequence number that ends at byte 24,
  // so this check must stay first.
  if (p.size() < 24) return err(PacketError::Kind::InvalidHeaderLength);
  if (!le::has_signature(p, "STDV")) return err(PacketError::Kind::UnexpectedSignature);
  if (p[4] != 3) return err(PacketError::Kind::UnexpectedHeaderVersion);
  if (p[16] != 4) return err(PacketError::Kind::UnexpectedPointVersion);
  const std::size_t body_offset = p[5] == WIDE_HEADER_FORM ? 28 : 24;
  // Later reads in the body are not checked one by one. The records end at 48 + 520 * 7 = 3688
  // bytes into it, and the length required here has to cover that. Longer packets are accepted.
  if (p.size() < body_offset + ZENTH_BODY_SIZE) return err(PacketError::Kind::InvalidPayloadLength);

  const std::int64_t timestamp = le::i64(&p[8]);
  const std::uint32_t sequence_id = le::u32(&p[20]);
  // The table is advanced only after all checks have passed, so a refused packet leaves the
  // sequence state as it was.
  const std::uint16_t delta = sequences.advance(origin.handle, timestamp, sequence_id);

  const std::vector<std::uint16_t>* map =
      settings && settings->rx_to_tx_map ? &*settings->rx_to_tx_map : nullptr;

  const std::uint8_t* body = p.data() + body_offset;
  kernel::ZenthV4Setup setup;
  // An unset mode and every mode other than Second, Both included, read the first return.
  setup.second = settings && settings->return_mode == zenth::ReturnMode::Second;
  setup.threshold = settings && settings->ghost_threshold ? *settings->ghost_threshold : 0;
  setup.raw_x = static_cast<std::int32_t>(le::u32(body + 40) & 0xFFFFFu);
  const std::uint32_t parity = le::u32(body + 44);
  // The packet itself decides the intensity width, by bit 29 of this word; the settings are not
  // asked.
  setup.wide_intensity = (parity >> 29) & 1u;
  if (parity >> 31) setup.base |= flag::FRAME_PARITY;
  // The column flag is set when bits 31 and 30 are equal: 0x00000000 and 0xC0000000 set it,
  // 0x40000000 and 0x80000000 do not.
  const bool column = (parity >> 31) == ((parity >> 30) & 1u);
  if (column) setup.base |= flag::COLUMN;
  if (setup.wide_intensity) setup.base |= flag::ALT_INTENSITY;

  const kernel::Isa isa = kernel::best_isa();
  // Channels of the second column index the transmitter map from 520 on.
  std::uint8_t tx_of[ZENTH_CHANNELS];
  // The transmitter values are the first 40 bytes of the body. The wide forms load 48, which ends
  // where the records begin.
  kernel::zenth_v4_transmitters(isa, body, map ? map->data() : nullptr, map ? map->size() : 0,
                                column ? ZENTH_CHANNELS : 0, tx_of);

  // Every byte of every point is written below.
  auto batch = pool::take_batch<RawPoints>(ZENTH_CHANNELS);
  RawPoint* out = batch->points.data();
  kernel::zenth_v4_points(isa, body + 48, p.data() + p.size(), out, tx_of, setup);
  // This must follow the point kernel, which writes whole points and would overwrite the value.
  out[0].relative_timestamp = delta;

  batch->handle = origin.handle;
  batch->timestamp = timestamp;
  batch->receive_time = origin.receive_time;
  batch->sequence_id = sequence_id;
  batch->has_sequence_id = true;
  return SharedRawPoints(std::move(batch));
}

}  // namespace orvane::packet
