#include <orvane/packet/stdv.hpp>

#include <algorithm>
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
// the rest, 0.68 v, has its fractions in 25ths (or none). A factor a little
// above 0.68 makes the single-precision product never fall short of |0.68 v|
// and never reach 0.03 past it, so truncation toward zero gives the exact
// whole part for either sign. The tests try every value.
constexpr float REST_FACTOR = 0x1.5c29p-1f;  // 0.68 + 3e-7
static_assert(REST_FACTOR > 0.68f && REST_FACTOR < 0.6800005f);

ORVANE_TARGET_AVX2 inline __m256i scale(__m256i v) noexcept {
  const __m256 rest = _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(REST_FACTOR));
  return _mm256_add_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(327)), _mm256_cvttps_epi32(rest));
}

// Shuffle controls of the AVX2 form, per 128-bit lane.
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

    const __m256i x = scale(xv);
    const __m256i y = scale(yv);
    const __m256i z = scale(zv);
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

// Sixteen points per step, written as five 64-byte rows of output. Row j
// holds dwords 16j..16j+15 of the step's output, which come from four points
// in a row: one byte permute of those points' 40 bytes (loaded into a
// register whose other bytes are 0) puts every input byte under the dword it
// becomes, and per-lane arithmetic finishes each dword. Coordinates land in
// the high half of their dword (x, z: sign-extended by the shift) or the low
// half (y); time stamp, channel and flags land where the record has them.
// The reflectivity of all sixteen points is looked up once per step and one
// word permute puts it into each row. Constant vectors, not mask registers,
// choose between lanes: mask constants would be reloaded on every step.
constexpr std::size_t STDV_ROWS = 5;
constexpr std::size_t ROW_BYTES = 40;

struct StdvRow {
  std::int8_t pick[64];            // byte permute
  std::int32_t shift[16];          // arithmetic shift of each dword
  std::uint16_t point[32];         // word permute: the point of each reflectivity word
  std::uint16_t reflectivity[32];  // all ones in the reflectivity words
  std::uint32_t coordinate[16];    // all ones in the coordinate dwords
  std::size_t first_point;
};

constexpr auto STDV_ROW_TABLE = [] {
  std::array<StdvRow, STDV_ROWS> rows{};
  for (std::size_t j = 0; j < STDV_ROWS; ++j) {
    StdvRow& r = rows[j];
    r.first_point = 16 * j / 5;
    for (std::size_t d = 0; d < 16; ++d) {
      const std::size_t o = 16 * j + d;
      const int b = static_cast<int>(10 * (o / 5 - r.first_point));
      const std::size_t k = o % 5;
      // Source byte of each of the dword's four bytes; past the 40 loaded
      // bytes for 0.
      int from[4] = {63, 63, 63, 63};
      if (k == 0 || k == 2) {
        from[2] = b + 2 * static_cast<int>(k);
        from[3] = b + 2 * static_cast<int>(k) + 1;
        r.shift[d] = 16;
      } else if (k == 1) {
        from[0] = b + 2;
        from[1] = b + 3;
      } else if (k == 3) {
        from[2] = b + 7;
        r.reflectivity[2 * d] = 0xFFFF;
        r.point[2 * d] = static_cast<std::uint16_t>(o / 5);
      } else {
        from[0] = b + 9;
        from[2] = b + 8;
      }
      if (k < 3) r.coordinate[d] = 0xFFFFFFFFu;
      for (std::size_t e = 0; e < 4; ++e) r.pick[4 * d + e] = static_cast<std::int8_t>(from[e]);
    }
  }
  return rows;
}();

// The index bytes of a step's sixteen points into the low bytes of words
// 0..15, the other bytes 0: points 0..5 from rows 0 and 1, 6..11 from rows 2
// and 3, 12..15 from row 4.
struct StdvIndexPick {
  std::uint8_t pick[3][64];
};

constexpr StdvIndexPick STDV_INDEX_PICK = [] {
  StdvIndexPick t{};
  for (auto& pick : t.pick) {
    for (auto& b : pick) b = 63;
  }
  for (std::size_t p = 0; p < 16; ++p) {
    const std::size_t at = 10 * p + 6;
    const std::size_t row = p < 4 ? 0 : p < 6 ? 1 : p < 10 ? 2 : p < 12 ? 3 : 4;
    const std::size_t offset = at - 10 * (16 * row / 5);
    // Rows 1 and 3 are the second operand of a two-register permute.
    t.pick[row / 2][2 * p] = static_cast<std::uint8_t>(row % 2 ? 64 + offset : offset);
  }
  return t;
}();
static_assert(STDV_ROW_TABLE[2].first_point == 6 && STDV_ROW_TABLE[4].first_point == 12);

struct Stdv512 {
  __m512i upper[4];

  ORVANE_TARGET_AVX512 Stdv512() noexcept {
    for (std::size_t k = 0; k < 4; ++k) upper[k] = _mm512_loadu_si512(REFLECTIVITY_TABLE.data() + 128 + 32 * k);
  }

  // A step from the bytes of its five rows, each from its first point on;
  // `dwords` of each row are written (all of them when FULL).
  template <bool FULL>
  ORVANE_TARGET_AVX512 void step(const __m512i (&in)[STDV_ROWS], std::uint8_t* dst,
                                 const __mmask16* dwords) const noexcept {
    const __m512i index = _mm512_ternarylogic_epi32(
        _mm512_permutex2var_epi8(in[0], _mm512_loadu_si512(STDV_INDEX_PICK.pick[0]), in[1]),
        _mm512_permutex2var_epi8(in[2], _mm512_loadu_si512(STDV_INDEX_PICK.pick[1]), in[3]),
        _mm512_permutexvar_epi8(_mm512_loadu_si512(STDV_INDEX_PICK.pick[2]), in[4]), 0xFE);
    // Indexes below 128 are their own reflectivity; the upper half of the
    // table is looked up 64 entries at a time.
    const __m512i looked_up =
        _mm512_mask_blend_epi16(_mm512_test_epi16_mask(index, _mm512_set1_epi16(0x40)),
                                _mm512_permutex2var_epi16(upper[0], index, upper[1]),
                                _mm512_permutex2var_epi16(upper[2], index, upper[3]));
    const __m512i reflectivity =
        _mm512_mask_blend_epi16(_mm512_test_epi16_mask(index, _mm512_set1_epi16(0x80)), index, looked_up);
    for (std::size_t j = 0; j < STDV_ROWS; ++j) {
      const StdvRow& r = STDV_ROW_TABLE[j];
      const __m512i t = _mm512_permutexvar_epi8(_mm512_loadu_si512(r.pick), in[j]);
      const __m512i v = _mm512_srav_epi32(t, _mm512_loadu_si512(r.shift));
      // v * 16384 / 50 truncated, as in the AVX2 form.
      const __m512 rest = _mm512_mul_ps(_mm512_cvtepi32_ps(v), _mm512_set1_ps(REST_FACTOR));
      const __m512i scaled =
          _mm512_add_epi32(_mm512_mullo_epi32(v, _mm512_set1_epi32(327)), _mm512_cvttps_epi32(rest));
      // t | (reflectivity words & their mask), then the coordinates where their mask is set.
      const __m512i others = _mm512_ternarylogic_epi32(
          t, _mm512_permutexvar_epi16(_mm512_loadu_si512(r.point), reflectivity), _mm512_loadu_si512(r.reflectivity),
          0xF8);
      const __m512i row = _mm512_ternarylogic_epi32(_mm512_loadu_si512(r.coordinate), scaled, others, 0xCA);
      if constexpr (FULL) {
        _mm512_storeu_si512(dst + 64 * j, row);
      } else {
        _mm512_mask_storeu_epi32(dst + 64 * j, dwords[j], row);
      }
    }
  }
};

ORVANE_TARGET_AVX512 std::size_t stdv_avx512(const std::uint8_t* src, const std::uint8_t* end, std::size_t n,
                                             Point* out) noexcept {
  const Stdv512 k;
  constexpr __mmask64 ROW = (__mmask64{1} << ROW_BYTES) - 1;
  std::size_t i = 0;
  // A step reads exactly its 160 bytes.
  for (; i + 16 <= n && src + 160 <= end; i += 16, src += 160) {
    const __m512i in[STDV_ROWS] = {_mm512_maskz_loadu_epi8(ROW, src), _mm512_maskz_loadu_epi8(ROW, src + 30),
                                   _mm512_maskz_loadu_epi8(ROW, src + 60), _mm512_maskz_loadu_epi8(ROW, src + 90),
                                   _mm512_maskz_loadu_epi8(ROW, src + 120)};
    k.step<true>(in, reinterpret_cast<std::uint8_t*>(out + i), nullptr);
  }
  // The last points, fewer than sixteen: masked loads read only their bytes,
  // masked stores write only their records.
  const std::size_t left = n - i;
  if (left == 0 || left >= 16 || src + POINT_SIZE * left > end) return i;
  __m512i in[STDV_ROWS];
  __mmask16 dwords[STDV_ROWS];
  for (std::size_t j = 0; j < STDV_ROWS; ++j) {
    const std::size_t first = STDV_ROW_TABLE[j].first_point;
    const std::size_t bytes = left > first ? std::min(POINT_SIZE * (left - first), ROW_BYTES) : 0;
    const std::size_t words = 5 * left > 16 * j ? std::min<std::size_t>(5 * left - 16 * j, 16) : 0;
    in[j] = _mm512_maskz_loadu_epi8((__mmask64{1} << bytes) - 1, src + POINT_SIZE * first);
    dwords[j] = static_cast<__mmask16>((1u << words) - 1);
  }
  k.step<false>(in, reinterpret_cast<std::uint8_t*>(out + i), dwords);
  return n;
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
  if (isa == Isa::Avx512) done = stdv_avx512(src, end, n, out);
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
