/*
 * Decodes a SRAX packet, a header followed by 12-byte points, into a shared batch of raw points.
 * The parser validates the packet, takes a batch from the pool and hands both to a point decoder
 * chosen once for the processor. The vector decoders pass the points that do not fill a step on to
 * the next narrower form, ending at the scalar one, which also defines the field layout that the
 * shuffle tables reproduce.
 */
#include <orvane/packet/srax.hpp>

#include "batch_pool.hpp"
#include "decode_forms.hpp"
#include "le.hpp"
#include "store.hpp"

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define ORVANE_SRAX_SSSE3 1
#include <immintrin.h>
#endif

namespace orvane::packet {

namespace {
// The 16-bit point count at offset 52 ends the header.
constexpr std::size_t HEADER_SIZE = 54;
constexpr std::size_t POINT_SIZE = 12;

void decode_points_scalar(RawPoint* out, const std::uint8_t* src, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i, src += POINT_SIZE) {
    const std::uint32_t word = le::u32(src + 4);
    // The 32-bit word packs a 20-bit range below a 12-bit intensity: 0x12345678 gives range
    // 0x45678 and intensity 0x123. Byte 9 keeps only its low six bits.
    store::raw_point(out[i], le::i16(src), le::i16(src + 2), word & 0xFFFFFu, static_cast<std::uint16_t>(word >> 20),
                     src[11], src[10], src[8], src[9] & 0x3Fu);
  }
}

#ifdef ORVANE_SRAX_SSSE3

// Two points (24 bytes) become two records (48 bytes, three vectors). Each
// 16-bit word of a record is a byte shuffle of the points, then one of: kept
// (masked where the field is a few bits), the sign of x or z spread by an
// arithmetic shift, or the intensity shifted down by 4. `a` holds the pair's
// first 16 bytes, `b` its last 16.
constexpr char Z = static_cast<char>(0x80);  // a zero byte
// First record, words 0-7: x, sign, z, sign, range low, range high nibble, intensity, time.
#define ORVANE_KEEP0 0, 1, Z, Z, 2, 3, Z, Z, 4, 5, 6, Z, Z, Z, 11, Z
// The byte holding the sign goes to the high half of its word, so that the arithmetic shift by 15
// fills the word with it. For x = -2 (bytes FE FF) the word 0xFF00 becomes 0xFFFF, which completes
// 0xFFFFFFFE.
#define ORVANE_SIGN0 Z, Z, Z, 1, Z, Z, Z, 3, Z, Z, Z, Z, Z, Z, Z, Z
// Bytes 6 and 7 form a word whose upper 12 bits are the intensity: 0x1234 shifted down by 4 is
// 0x123.
#define ORVANE_HIGH0 Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 6, 7, Z, Z
// Byte 6 also carries the range's top four bits; 0x0F removes the intensity bits above them.
#define ORVANE_MASK0 -1, -1, -1, -1, -1, 0x0F, -1, -1
// First record, words 8-11: flags, channel, tx, 0; second record, words 0-3.
#define ORVANE_KEEP1 10, Z, 8, Z, 9, Z, Z, Z, 12, 13, Z, Z, 14, 15, Z, Z
// Bytes 13 and 15 are the high bytes of the second point's x and z.
#define ORVANE_SIGN1 Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 13, Z, Z, Z, 15
#define ORVANE_MASK1 -1, -1, 0x3F, -1, -1, -1, -1, -1
// Second record, words 4-11, from the vector that starts 8 bytes in.
#define ORVANE_KEEP2 8, 9, 10, Z, Z, Z, 15, Z, 14, Z, 12, Z, 13, Z, Z, Z
// The second point starts at byte 4 of this vector, so its bytes 6 and 7 are found at 10 and 11.
#define ORVANE_HIGH2 Z, Z, Z, Z, 10, 11, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z
#define ORVANE_MASK2 -1, 0x0F, -1, -1, -1, -1, 0x3F, -1

// Needs a processor with SSSE3. The three stores write 48 bytes per pair, so the tables hold only
// while RawPoint is 24 bytes with its fields in this order.
__attribute__((target("ssse3"))) void decode_points_ssse3(RawPoint* out, const std::uint8_t* src,
                                                          std::size_t n) noexcept {
  const __m128i keep0 = _mm_setr_epi8(ORVANE_KEEP0), sign0 = _mm_setr_epi8(ORVANE_SIGN0);
  const __m128i high0 = _mm_setr_epi8(ORVANE_HIGH0), mask0 = _mm_setr_epi16(ORVANE_MASK0);
  const __m128i keep1 = _mm_setr_epi8(ORVANE_KEEP1), sign1 = _mm_setr_epi8(ORVANE_SIGN1);
  const __m128i mask1 = _mm_setr_epi16(ORVANE_MASK1);
  const __m128i keep2 = _mm_setr_epi8(ORVANE_KEEP2), high2 = _mm_setr_epi8(ORVANE_HIGH2);
  const __m128i mask2 = _mm_setr_epi16(ORVANE_MASK2);
  auto* dst = reinterpret_cast<unsigned char*>(out);
  std::size_t i = 0;
  // The second load ends at byte 24, exactly the end of the pair, so nothing past the last point
  // is read.
  for (; i + 2 <= n; i += 2, src += 2 * POINT_SIZE, dst += 2 * sizeof(RawPoint)) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8));
    // The shuffles leave zeros where another part supplies the bits, so OR merges them without
    // overlap.
    const __m128i r0 = _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_shuffle_epi8(a, keep0), mask0),
                                                 _mm_srai_epi16(_mm_shuffle_epi8(a, sign0), 15)),
                                    _mm_srli_epi16(_mm_shuffle_epi8(a, high0), 4));
    const __m128i r1 = _mm_or_si128(_mm_and_si128(_mm_shuffle_epi8(a, keep1), mask1),
                                    _mm_srai_epi16(_mm_shuffle_epi8(a, sign1), 15));
    const __m128i r2 = _mm_or_si128(_mm_and_si128(_mm_shuffle_epi8(b, keep2), mask2),
                                    _mm_srli_epi16(_mm_shuffle_epi8(b, high2), 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), r0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), r1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), r2);
  }
  // An odd count leaves one point, for which a full pair load would run past the input.
  if (i < n) decode_points_scalar(out + i, src, n - i);
}

// The same on two pairs at once, one per 128-bit lane; the lanes' results
// are regrouped so that the four records go out in three stores.
__attribute__((target("avx2"))) void decode_points_avx2(RawPoint* out, const std::uint8_t* src,
                                                        std::size_t n) noexcept {
  const __m256i keep0 = _mm256_setr_epi8(ORVANE_KEEP0, ORVANE_KEEP0);
  const __m256i sign0 = _mm256_setr_epi8(ORVANE_SIGN0, ORVANE_SIGN0);
  const __m256i high0 = _mm256_setr_epi8(ORVANE_HIGH0, ORVANE_HIGH0);
  const __m256i mask0 = _mm256_setr_epi16(ORVANE_MASK0, ORVANE_MASK0);
  const __m256i keep1 = _mm256_setr_epi8(ORVANE_KEEP1, ORVANE_KEEP1);
  const __m256i sign1 = _mm256_setr_epi8(ORVANE_SIGN1, ORVANE_SIGN1);
  const __m256i mask1 = _mm256_setr_epi16(ORVANE_MASK1, ORVANE_MASK1);
  const __m256i keep2 = _mm256_setr_epi8(ORVANE_KEEP2, ORVANE_KEEP2);
  const __m256i high2 = _mm256_setr_epi8(ORVANE_HIGH2, ORVANE_HIGH2);
  const __m256i mask2 = _mm256_setr_epi16(ORVANE_MASK2, ORVANE_MASK2);
  auto* dst = reinterpret_cast<unsigned char*>(out);
  std::size_t i = 0;
  // Each step reads exactly 48 bytes, the last load covering bytes 32 to 47.
  for (; i + 4 <= n; i += 4, src += 4 * POINT_SIZE, dst += 4 * sizeof(RawPoint)) {
    const auto* s = reinterpret_cast<const __m128i*>(src);
    // Byte shuffles stay within a 128-bit lane, so each pair is loaded into a lane of its own, 24
    // bytes apart.
    const __m256i a = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(s)),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 24)), 1);
    const __m256i b = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8))),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32)), 1);
    const __m256i r0 =
        _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(_mm256_shuffle_epi8(a, keep0), mask0),
                                        _mm256_srai_epi16(_mm256_shuffle_epi8(a, sign0), 15)),
                        _mm256_srli_epi16(_mm256_shuffle_epi8(a, high0), 4));
    const __m256i r1 = _mm256_or_si256(_mm256_and_si256(_mm256_shuffle_epi8(a, keep1), mask1),
                                       _mm256_srai_epi16(_mm256_shuffle_epi8(a, sign1), 15));
    const __m256i r2 = _mm256_or_si256(_mm256_and_si256(_mm256_shuffle_epi8(b, keep2), mask2),
                                       _mm256_srli_epi16(_mm256_shuffle_epi8(b, high2), 4));
    auto* d = reinterpret_cast<__m256i*>(dst);
    // Each of r0, r1 and r2 holds the first pair's part in its low lane and the second pair's in
    // its high lane. Memory order is r0, r1, r2 of the first pair, then the same of the second, so
    // the three stores take r0 low with r1 low, r2 low with r0 high, and r1 high with r2 high.
    _mm256_storeu_si256(d, _mm256_permute2x128_si256(r0, r1, 0x20));
    _mm256_storeu_si256(d + 1, _mm256_permute2x128_si256(r2, r0, 0x30));
    _mm256_storeu_si256(d + 2, _mm256_permute2x128_si256(r1, r2, 0x31));
  }
  // Up to three points remain. Seven points, for example, go four here, two through the SSSE3 form
  // and one through the scalar form.
  if (i < n) decode_points_ssse3(out + i, src, n - i);
}

#undef ORVANE_KEEP0
#undef ORVANE_SIGN0
#undef ORVANE_HIGH0
#undef ORVANE_MASK0
#undef ORVANE_KEEP1
#undef ORVANE_SIGN1
#undef ORVANE_MASK1
#undef ORVANE_KEEP2
#undef ORVANE_HIGH2
#undef ORVANE_MASK2

#endif

}  // namespace

// Lists the decoders this processor can run, from plain to widest. The order matters because the
// parser takes the last entry; the plain form is present on every platform, so the list is never
// empty.
std::vector<forms::SraxPoints> forms::srax_point_forms() {
  std::vector<SraxPoints> all{{"plain", decode_points_scalar}};
#ifdef ORVANE_SRAX_SSSE3
  __builtin_cpu_init();
  if (__builtin_cpu_supports("ssse3")) all.push_back({"ssse3", decode_points_ssse3});
  if (__builtin_cpu_supports("avx2")) all.push_back({"avx2", decode_points_avx2});
#endif
  return all;
}

Result<SharedRawPoints, ParserError> parse_srax(std::span<const std::uint8_t> p, PacketOrigin origin) {
  if (p.size() < HEADER_SIZE) return err(PacketError::Kind::InvalidHeaderLength);
  if (!le::has_signature(p, "SRAX")) return err(PacketError::Kind::UnexpectedSignature);
  if (p[51] != POINT_SIZE) return err(PacketError::Kind::UnexpectedPointSize);
  const std::size_t n = le::u16(&p[52]);
  // The size test above keeps the subtraction from wrapping. A count of 100 needs 1200 bytes after
  // the header; surplus bytes are accepted and ignored, and a count of 0 gives an empty batch.
  if (p.size() - HEADER_SIZE < n * POINT_SIZE) return err(PacketError::Kind::InvalidPayloadLength);

  // Chosen on the first packet that gets this far and reused afterwards; the entry is copied out
  // before the temporary list is destroyed.
  static const auto decode_points = forms::srax_point_forms().back().decode;
  // Every form writes every byte of every record: a recycled batch needs no zero-fill.
  auto batch = pool::take_batch<RawPoints>(n);
  // The decoders check no bounds themselves and rely on the length test above.
  decode_points(batch->points.data(), p.data() + HEADER_SIZE, n);
  batch->handle = origin.handle;
  batch->timestamp = le::i64(&p[8]);
  batch->receive_time = origin.receive_time;
  return SharedRawPoints(std::move(batch));
}

}  // namespace orvane::packet
