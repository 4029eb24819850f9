// Stores of raw points from their three 64-bit words, shared by the wide
// forms of both Zenth layouts: `a` is the same for every point, `b` and `c`
// hold one point per 64-bit lane.
#pragma once

#include "kernels.hpp"

#if ORVANE_PACKET_AVX2
#include <immintrin.h>

#include <orvane/packet/point.hpp>

namespace orvane::packet::kernel {

/// Four points: [a b0 c0 a | b1 c1 a b2 | c2 a b3 c3].
ORVANE_TARGET_AVX2 inline void store_raw4(RawPoint* out, __m256i a, __m256i b, __m256i c) noexcept {
  const __m256i v0 = _mm256_blend_epi32(_mm256_blend_epi32(a, _mm256_permute4x64_epi64(b, 0x00), 0x0C),
                                        _mm256_permute4x64_epi64(c, 0x00), 0x30);
  const __m256i v1 = _mm256_blend_epi32(_mm256_blend_epi32(a, _mm256_permute4x64_epi64(b, 0xA5), 0xC3),
                                        _mm256_permute4x64_epi64(c, 0x55), 0x0C);
  const __m256i v2 = _mm256_blend_epi32(_mm256_blend_epi32(a, _mm256_permute4x64_epi64(c, 0xFA), 0xC3),
                                        _mm256_permute4x64_epi64(b, 0xFF), 0x30);
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes), v0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + 32), v1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + 64), v2);
}

/// Eight points in three 64-byte stores, each one permute of `b` and `c`
/// with `a` blended in.
ORVANE_TARGET_AVX512 inline void store_raw8(RawPoint* out, __m512i a, __m512i b, __m512i c) noexcept {
  // Word w of the output is a for w % 3 == 0, b for 1, c for 2, of point w / 3;
  // in permute indexes b is 0..7 and c 8..15.
  const __m512i i0 = _mm512_setr_epi64(0, 0, 8, 0, 1, 9, 0, 2);
  const __m512i i1 = _mm512_setr_epi64(10, 0, 3, 11, 0, 4, 12, 0);
  const __m512i i2 = _mm512_setr_epi64(5, 13, 0, 6, 14, 0, 7, 15);
  auto* dst = reinterpret_cast<__m512i*>(out);
  _mm512_storeu_si512(dst + 0, _mm512_mask_blend_epi64(0x49, _mm512_permutex2var_epi64(b, i0, c), a));
  _mm512_storeu_si512(dst + 1, _mm512_mask_blend_epi64(0x92, _mm512_permutex2var_epi64(b, i1, c), a));
  _mm512_storeu_si512(dst + 2, _mm512_mask_blend_epi64(0x24, _mm512_permutex2var_epi64(b, i2, c), a));
}

/// Flags of points from their three return bits, at bit `shift` of each lane
/// of `word`: bits 0, 1 and 2 give flags 0x0001, 0x0100 and 0x0002.
ORVANE_TARGET_AVX2 inline __m256i return_flags4(__m256i word, int shift, __m256i base) noexcept {
  const __m256i w = _mm256_srli_epi64(word, shift);
  const __m256i bit0 = _mm256_and_si256(w, _mm256_set1_epi64x(1));
  const __m256i bit8 = _mm256_slli_epi64(_mm256_and_si256(w, _mm256_set1_epi64x(2)), 7);
  const __m256i bit1 = _mm256_srli_epi64(_mm256_and_si256(w, _mm256_set1_epi64x(4)), 1);
  return _mm256_or_si256(_mm256_or_si256(base, bit0), _mm256_or_si256(bit8, bit1));
}

ORVANE_TARGET_AVX512 inline __m512i return_flags8(__m512i word, int shift, __m512i base) noexcept {
  const __m512i w = _mm512_srli_epi64(word, static_cast<unsigned>(shift));
  const __m512i bit0 = _mm512_and_si512(w, _mm512_set1_epi64(1));
  const __m512i bit8 = _mm512_slli_epi64(_mm512_and_si512(w, _mm512_set1_epi64(2)), 7);
  const __m512i bit1 = _mm512_srli_epi64(_mm512_and_si512(w, _mm512_set1_epi64(4)), 1);
  return _mm512_or_si512(_mm512_or_si512(base, bit0), _mm512_or_si512(bit8, bit1));
}

/// Byte permute indexes and their zeroing mask from a table of per-lane byte
/// picks (-1: zero), eight lanes of eight bytes.
struct BytePick {
  __m512i index;
  __mmask64 keep;
};
ORVANE_TARGET_AVX512 inline BytePick byte_pick(const std::int8_t (&pick)[64]) noexcept {
  alignas(64) std::uint8_t index[64];
  __mmask64 keep = 0;
  for (int k = 0; k < 64; ++k) {
    index[k] = static_cast<std::uint8_t>(pick[k] < 0 ? 0 : pick[k]);
    if (pick[k] >= 0) keep |= __mmask64{1} << k;
  }
  return {_mm512_load_si512(index), keep};
}

/// The 56 bytes of eight 7-byte records, without reading past them.
ORVANE_TARGET_AVX512 inline __m512i load_records8(const std::uint8_t* rec) noexcept {
  return _mm512_maskz_loadu_epi8(0x00FFFFFFFFFFFFFFull, rec);
}

ORVANE_TARGET_AVX512 inline __m512i pick_bytes(__m512i src, const BytePick& p) noexcept {
  return _mm512_maskz_permutexvar_epi8(p.keep, p.index, src);
}

}  // namespace orvane::packet::kernel
#endif
