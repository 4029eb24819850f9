#include <orvane/packet/stdv.hpp>

#include <array>

#include "batch_pool.hpp"
#include "kernels.hpp"
#include "le.hpp"
#include "store.hpp"

#if ORVANE_PACKET_AVX2
#include <immintrin.h>
#endif

namespace orvane::packet {

namespace {
constexpr std::size_t HEADER_SIZE = 24;
constexpr std::size_t POINT_SIZE = 10;
constexpr std::uint8_t ZENTH_HEADER_VERSION = 3;

void stdv_portable(const std::uint8_t* src, std::size_t first, std::size_t n, Point* out) noexcept {
  src += first * POINT_SIZE;
  for (std::size_t i = first; i < n; ++i, src += POINT_SIZE) {
    // 5 mm units to 1/65536 m: multiply by 65536 * 5 / 1000 = 16384 / 50.
    // Signed division truncates toward zero; y is unsigned and rounds down.
    store::point(out[i], (std::int32_t{le::i16(src)} * 16384) / 50, (std::int32_t{le::u16(src + 2)} * 16384) / 50,
                 (std::int32_t{le::i16(src + 4)} * 16384) / 50, REFLECTIVITY_TABLE[src[6]], src[7], src[9], src[8]);
  }
}

#if ORVANE_PACKET_AVX2
// The reflectivity table widened to 32 bits for gathers.
constexpr auto REFLECTIVITY_32 = [] {
  std::array<std::int32_t, 256> t{};
  for (std::size_t i = 0; i < 256; ++i) t[i] = REFLECTIVITY_TABLE[i];
  return t;
}();

// v * 16384 / 50, truncated, for |v| < 2^16: 327 v is exact in integers and
// the rest, 0.68 v, has its fractions in 25ths; single precision is within
// 0.006 of it, so a nudge of 0.02 away from zero truncates it exactly.
ORVANE_TARGET_AVX2 inline __m256i scale(__m256i v, bool is_signed) noexcept {
  const __m256 f = _mm256_cvtepi32_ps(v);
  __m256 nudge = _mm256_set1_ps(0.02f);
  if (is_signed) nudge = _mm256_or_ps(nudge, _mm256_and_ps(f, _mm256_set1_ps(-0.0f)));
  const __m256 rest = _mm256_add_ps(_mm256_mul_ps(f, _mm256_set1_ps(0.68f)), nudge);
  return _mm256_add_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(327)), _mm256_cvttps_epi32(rest));
}

// Shuffle controls of both wide forms, per 128-bit lane.
struct Shuffles {
  __m256i x_a, x_b, y_a, y_b, z_a, z_b, r_a, r_b, f_pick;
};

ORVANE_TARGET_AVX2 inline Shuffles shuffles() noexcept {
  constexpr std::int8_t Z = -1;
  // Each lane takes records 0 and 1 from one load and 2 and 3 from the other.
  const __m256i x_a = _mm256_setr_epi8(Z, Z, 0, 1, Z, Z, 10, 11, Z, Z, Z, Z, Z, Z, Z, Z,  //
                                       Z, Z, 0, 1, Z, Z, 10, 11, Z, Z, Z, Z, Z, Z, Z, Z);
  const __m256i x_b = _mm256_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 0, 1, Z, Z, 10, 11,  //
                                       Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 0, 1, Z, Z, 10, 11);
  const __m256i y_a = _mm256_setr_epi8(2, 3, Z, Z, 12, 13, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z,  //
                                       2, 3, Z, Z, 12, 13, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z);
  const __m256i y_b = _mm256_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, 2, 3, Z, Z, 12, 13, Z, Z,  //
                                       Z, Z, Z, Z, Z, Z, Z, Z, 2, 3, Z, Z, 12, 13, Z, Z);
  const __m256i z_a = _mm256_setr_epi8(Z, Z, 4, 5, Z, Z, 14, 15, Z, Z, Z, Z, Z, Z, Z, Z,  //
                                       Z, Z, 4, 5, Z, Z, 14, 15, Z, Z, Z, Z, Z, Z, Z, Z);
  const __m256i z_b = _mm256_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 4, 5, Z, Z, 14, 15,  //
                                       Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 4, 5, Z, Z, 14, 15);
  // Bytes 6..9 (index, time stamp, channel, flags) from the loads 4 bytes on.
  const __m256i r_a = _mm256_setr_epi8(2, 3, 4, 5, 12, 13, 14, 15, Z, Z, Z, Z, Z, Z, Z, Z,  //
                                       2, 3, 4, 5, 12, 13, 14, 15, Z, Z, Z, Z, Z, Z, Z, Z);
  const __m256i r_b = _mm256_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, 2, 3, 4, 5, 12, 13, 14, 15,  //
                                       Z, Z, Z, Z, Z, Z, Z, Z, 2, 3, 4, 5, 12, 13, 14, 15);
  // Flags in the low half, channel in the high half.
  const __m256i f_pick = _mm256_setr_epi8(3, Z, 2, Z, 7, Z, 6, Z, 11, Z, 10, Z, 15, Z, 14, Z,  //
                                          3, Z, 2, Z, 7, Z, 6, Z, 11, Z, 10, Z, 15, Z, 14, Z);
  return {x_a, x_b, y_a, y_b, z_a, z_b, r_a, r_b, f_pick};
}

// Sixteen bytes from each address, one per 128-bit lane.
ORVANE_TARGET_AVX2 inline __m256i load2(const std::uint8_t* lo, const std::uint8_t* hi) noexcept {
  // Two broadcast loads and a blend keep the shuffle units free.
  return _mm256_blend_epi32(_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hi))), 0xF0);
}

// Eight points per step, four in each 128-bit lane. Returns how many points
// it wrote; the rest is left to the portable loop.
ORVANE_TARGET_AVX2 inline std::size_t stdv_avx2(const std::uint8_t* src, const std::uint8_t* end, std::size_t n,
                                         Point* out, const Shuffles& m) noexcept {
  const __m256i x_a = m.x_a, x_b = m.x_b, y_a = m.y_a, y_b = m.y_b, z_a = m.z_a, z_b = m.z_b;
  const __m256i r_a = m.r_a, r_b = m.r_b, f_pick = m.f_pick;
  std::size_t i = 0;
  // A step reads exactly its 80 bytes.
  for (; i + 8 <= n && src + 80 <= end; i += 8, src += 80) {
    const __m256i a = load2(src, src + 40);
    const __m256i b = load2(src + 20, src + 60);
    const __m256i a4 = load2(src + 4, src + 44);
    const __m256i b4 = load2(src + 24, src + 64);
    const __m256i xv = _mm256_srai_epi32(_mm256_or_si256(_mm256_shuffle_epi8(a, x_a), _mm256_shuffle_epi8(b, x_b)), 16);
    const __m256i yv = _mm256_or_si256(_mm256_shuffle_epi8(a, y_a), _mm256_shuffle_epi8(b, y_b));
    const __m256i zv = _mm256_srai_epi32(_mm256_or_si256(_mm256_shuffle_epi8(a, z_a), _mm256_shuffle_epi8(b, z_b)), 16);
    const __m256i rv = _mm256_or_si256(_mm256_shuffle_epi8(a4, r_a), _mm256_shuffle_epi8(b4, r_b));

    const __m256i x = scale(xv, true);
    const __m256i y = scale(yv, false);
    const __m256i z = scale(zv, true);
    const __m256i refl =
        _mm256_i32gather_epi32(REFLECTIVITY_32.data(), _mm256_and_si256(rv, _mm256_set1_epi32(0xFF)), 4);
    const __m256i w = _mm256_or_si256(refl, _mm256_slli_epi32(_mm256_and_si256(rv, _mm256_set1_epi32(0xFF00)), 8));
    const __m256i f = _mm256_shuffle_epi8(rv, f_pick);

    // Four 20-byte records per lane: x y z w, then f between them.
    const __m256i xy_lo = _mm256_unpacklo_epi32(x, y);
    const __m256i xy_hi = _mm256_unpackhi_epi32(x, y);
    const __m256i zw_lo = _mm256_unpacklo_epi32(z, w);
    const __m256i zw_hi = _mm256_unpackhi_epi32(z, w);
    const __m256i t0 = _mm256_unpacklo_epi64(xy_lo, zw_lo);
    const __m256i t1 = _mm256_unpackhi_epi64(xy_lo, zw_lo);
    const __m256i t2 = _mm256_unpacklo_epi64(xy_hi, zw_hi);
    const __m256i t3 = _mm256_unpackhi_epi64(xy_hi, zw_hi);
    const __m256i r0 = t0;
    const __m256i r1 = _mm256_alignr_epi8(t1, _mm256_slli_si256(f, 12), 12);
    const __m256i r2 = _mm256_alignr_epi8(t2, _mm256_unpackhi_epi32(t1, _mm256_slli_si256(f, 8)), 8);
    const __m256i r3 = _mm256_alignr_epi8(_mm256_unpacklo_epi32(_mm256_srli_si256(f, 8), t3), t2, 8);
    const __m256i r4 = _mm256_alignr_epi8(_mm256_srli_si256(f, 12), t3, 4);

    auto* dst = reinterpret_cast<__m256i*>(out + i);
    _mm256_storeu_si256(dst + 0, _mm256_permute2x128_si256(r0, r1, 0x20));
    _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(r2, r3, 0x20));
    _mm256_storeu_si256(dst + 2, _mm256_permute2x128_si256(r4, r0, 0x30));
    _mm256_storeu_si256(dst + 3, _mm256_permute2x128_si256(r1, r2, 0x31));
    _mm256_storeu_si256(dst + 4, _mm256_permute2x128_si256(r3, r4, 0x31));
  }
  return i;
}

// Sixteen points per step, four in each 128-bit lane: field `pick` of
// records 0..11 from the first two registers, of 12..15 from the last two.
ORVANE_TARGET_AVX512 inline __m512i field(__m512i s0, __m512i s1, __m512i s2, const __m512i* pick) noexcept {
  return _mm512_mask_blend_epi32(0xF000, _mm512_permutex2var_epi16(s0, pick[0], s1),
                                 _mm512_permutex2var_epi16(s1, pick[1], s2));
}

ORVANE_TARGET_AVX512 inline __m512i lanes(__m256i pattern) noexcept {
  return _mm512_maskz_broadcast_i32x4(0xFFFF, _mm256_castsi256_si128(pattern));
}

ORVANE_TARGET_AVX512 inline __m512i scale512(__m512i v, bool is_signed) noexcept {
  const __m512 f = _mm512_cvtepi32_ps(v);
  __m512i nudge = _mm512_castps_si512(_mm512_set1_ps(0.02f));
  if (is_signed) nudge = _mm512_or_si512(nudge, _mm512_and_si512(_mm512_castps_si512(f), _mm512_set1_epi32(INT32_MIN)));
  const __m512 rest = _mm512_add_ps(_mm512_mul_ps(f, _mm512_set1_ps(0.68f)), _mm512_castsi512_ps(nudge));
  return _mm512_add_epi32(_mm512_mullo_epi32(v, _mm512_set1_epi32(327)), _mm512_cvttps_epi32(rest));
}

ORVANE_TARGET_AVX512 std::size_t stdv_avx512(const std::uint8_t* src, const std::uint8_t* end, std::size_t n,
                                             Point* out, const Shuffles& m) noexcept {
  const __m512i f_pick = lanes(m.f_pick);
  // Word indexes: coordinate k of record j into the high word of lane j (the
  // low word is shifted out); for the last field, words 3 and 4 of record j
  // into lane j. Records 12..15 come from the second and third registers.
  __m512i pick[4][2];
  for (int k = 0; k < 4; ++k) {
    alignas(64) std::uint16_t first[32], second[32];
    for (int j = 0; j < 16; ++j) {
      const int lo = k < 3 ? 5 * j + k : 5 * j + 3;
      const int hi = k < 3 ? 5 * j + k : 5 * j + 4;
      first[2 * j] = static_cast<std::uint16_t>(lo & 63);
      first[2 * j + 1] = static_cast<std::uint16_t>(hi & 63);
      second[2 * j] = static_cast<std::uint16_t>((lo - 32) & 63);
      second[2 * j + 1] = static_cast<std::uint16_t>((hi - 32) & 63);
    }
    pick[k][0] = _mm512_load_si512(first);
    pick[k][1] = _mm512_load_si512(second);
  }
  __m512i high[4];
  for (int k = 0; k < 4; ++k) high[k] = _mm512_loadu_si512(REFLECTIVITY_TABLE.data() + 128 + 32 * k);
  std::size_t i = 0;
  // A step reads exactly its 160 bytes.
  for (; i + 16 <= n && src + 160 <= end; i += 16, src += 160) {
    // 160 bytes are 80 words: two permutes over word pairs of registers
    // place a field of all sixteen records, one per 32-bit lane.
    const __m512i s0 = _mm512_loadu_si512(src);
    const __m512i s1 = _mm512_loadu_si512(src + 64);
    const __m512i s2 = _mm512_maskz_loadu_epi16(0xFFFF, src + 128);
    const __m512i xv = _mm512_srai_epi32(field(s0, s1, s2, pick[0]), 16);
    const __m512i yv = _mm512_srli_epi32(field(s0, s1, s2, pick[1]), 16);
    const __m512i zv = _mm512_srai_epi32(field(s0, s1, s2, pick[2]), 16);
    const __m512i rv = field(s0, s1, s2, pick[3]);

    const __m512i x = scale512(xv, true);
    const __m512i y = scale512(yv, false);
    const __m512i z = scale512(zv, true);
    // Indexes below 128 are their own reflectivity; the upper half of the
    // table is looked up 64 entries at a time in the low word of each lane.
    const __m512i six = _mm512_and_si512(rv, _mm512_set1_epi32(0x3F));
    const __m512i upper = _mm512_mask_blend_epi32(_mm512_test_epi32_mask(rv, _mm512_set1_epi32(0x40)),
                                                  _mm512_permutex2var_epi16(high[0], six, high[1]),
                                                  _mm512_permutex2var_epi16(high[2], six, high[3]));
    const __m512i refl = _mm512_mask_blend_epi32(_mm512_test_epi32_mask(rv, _mm512_set1_epi32(0x80)),
                                                 _mm512_and_si512(rv, _mm512_set1_epi32(0x7F)),
                                                 _mm512_and_si512(upper, _mm512_set1_epi32(0xFFFF)));
    const __m512i w = _mm512_or_si512(refl, _mm512_slli_epi32(_mm512_and_si512(rv, _mm512_set1_epi32(0xFF00)), 8));
    const __m512i f = _mm512_shuffle_epi8(rv, f_pick);

    const __m512i xy_lo = _mm512_unpacklo_epi32(x, y);
    const __m512i xy_hi = _mm512_unpackhi_epi32(x, y);
    const __m512i zw_lo = _mm512_unpacklo_epi32(z, w);
    const __m512i zw_hi = _mm512_unpackhi_epi32(z, w);
    const __m512i t1 = _mm512_unpackhi_epi64(xy_lo, zw_lo);
    const __m512i t2 = _mm512_unpacklo_epi64(xy_hi, zw_hi);
    const __m512i t3 = _mm512_unpackhi_epi64(xy_hi, zw_hi);
    const __m512i rows[5] = {
        _mm512_unpacklo_epi64(xy_lo, zw_lo),
        _mm512_alignr_epi8(t1, _mm512_bslli_epi128(f, 12), 12),
        _mm512_alignr_epi8(t2, _mm512_unpackhi_epi32(t1, _mm512_bslli_epi128(f, 8)), 8),
        _mm512_alignr_epi8(_mm512_unpacklo_epi32(_mm512_bsrli_epi128(f, 8), t3), t2, 8),
        _mm512_alignr_epi8(_mm512_bsrli_epi128(f, 12), t3, 4),
    };
    // Lane k holds points i + 4k .. i + 4k + 3: the output is row 0..4 of
    // lane 0, then of lane 1, and so on, each 64-byte store four of them.
    const __m512i r0 = rows[0], r1 = rows[1], r2 = rows[2], r3 = rows[3], r4 = rows[4];
    constexpr __mmask8 ODD = 0xCC;  // lanes 1 and 3
    auto* dst = reinterpret_cast<__m512i*>(out + i);
    _mm512_storeu_si512(dst + 0, _mm512_mask_shuffle_i64x2(_mm512_shuffle_i64x2(r0, r2, 0x00), ODD, r1, r3, 0x00));
    _mm512_storeu_si512(dst + 1, _mm512_mask_shuffle_i64x2(_mm512_shuffle_i64x2(r4, r1, 0x10), ODD, r0, r2, 0x44));
    _mm512_storeu_si512(dst + 2, _mm512_mask_shuffle_i64x2(_mm512_shuffle_i64x2(r3, r0, 0x21), ODD, r4, r1, 0x84));
    _mm512_storeu_si512(dst + 3, _mm512_mask_shuffle_i64x2(_mm512_shuffle_i64x2(r2, r4, 0x22), ODD, r3, r0, 0xC8));
    _mm512_storeu_si512(dst + 4, _mm512_mask_shuffle_i64x2(_mm512_shuffle_i64x2(r1, r3, 0x33), ODD, r2, r4, 0xCC));
  }
  return i;
}

// The widest steps first, then narrower ones; the portable loop ends.
ORVANE_TARGET_AVX512 std::size_t stdv_wide512(const std::uint8_t* src, const std::uint8_t* end, std::size_t n,
                                              Point* out) noexcept {
  const Shuffles m = shuffles();
  const std::size_t done = stdv_avx512(src, end, n, out, m);
  return done + stdv_avx2(src + done * POINT_SIZE, end, n - done, out + done, m);
}

ORVANE_TARGET_AVX2 std::size_t stdv_wide2(const std::uint8_t* src, const std::uint8_t* end, std::size_t n,
                                          Point* out) noexcept {
  return stdv_avx2(src, end, n, out, shuffles());
}
#endif

}  // namespace

void kernel::stdv_points(Isa isa, const std::uint8_t* src, const std::uint8_t* end, std::size_t n,
                         Point* out) noexcept {
  std::size_t done = 0;
#if ORVANE_PACKET_AVX2
  if (isa == Isa::Avx512) done = stdv_wide512(src, end, n, out);
  if (isa == Isa::Avx2) done = stdv_wide2(src, end, n, out);
#else
  (void)isa;
  (void)end;
#endif
  stdv_portable(src, done, n, out);
}

Result<StdvLayout, ParserError> stdv_layout(std::span<const std::uint8_t> p) {
  if (p.size() < HEADER_SIZE) return err(PacketError::Kind::InvalidHeaderLength);
  if (p[4] == ZENTH_HEADER_VERSION) return p[16] == 4 ? StdvLayout::ZenthV4 : StdvLayout::ZenthV7;
  if (p[17] == POINT_SIZE) return StdvLayout::Standard;
  return StdvLayout::Ignored;
}

Result<SharedPoints, ParserError> parse_stdv(std::span<const std::uint8_t> p, PacketOrigin origin,
                                             SequenceTable& sequences) {
  const std::size_t length = p.size();
  if (length < HEADER_SIZE) return err(PacketError::Kind::InvalidHeaderLength);
  if (!le::has_signature(p, "STDV")) return err(PacketError::Kind::UnexpectedSignature);
  if (p[17] != POINT_SIZE) return err(PacketError::Kind::UnexpectedPointSize);

  // Header sizes below 25 are old senders that meant the fixed 24 bytes.
  const std::size_t header_size = p[5];
  const std::size_t start = header_size >= 25 ? header_size : HEADER_SIZE;
  if (length < start) return err(PacketError::Kind::InvalidPayloadLength);
  const std::size_t n = le::u16(&p[18]);
  if (length - start < n * POINT_SIZE) return err(PacketError::Kind::InvalidPayloadLength);

  const std::uint32_t sequence_id = le::u32(&p[20]);
  sequences.note_sequence(origin.handle, sequence_id);

  // Every byte of every point is written below.
  auto batch = pool::take_batch<Points>(n);
  kernel::stdv_points(kernel::best_isa(), p.data() + start, p.data() + length, n, batch->points.data());
  batch->handle = origin.handle;
  batch->timestamp = le::i64(&p[8]);
  batch->receive_time = origin.receive_time;
  batch->sequence_id = sequence_id;
  return SharedPoints(std::move(batch));
}

}  // namespace orvane::packet
