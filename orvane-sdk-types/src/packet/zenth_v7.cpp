/*
 * Turns one packet with point version 7 into a pooled batch of raw points. The parser validates
 * the header, reads the values that all points share, and hands the 7-byte records to the kernel
 * entry point. That runs the AVX2 loop where it is built and supported, then lets the portable
 * loop finish from the record count it returned. Both loops have to produce the same points, so a
 * change to field layout or flags in one needs its match in the other.
 */
#include <orvane/packet/zenth.hpp>

#include "batch_pool.hpp"
#include "kernels.hpp"
#include "le.hpp"
#include "store.hpp"

#if ORVANE_PACKET_AVX2
#include <immintrin.h>
#endif

namespace orvane::packet {

namespace {
// Byte offset of the first record in the packet, just past the two words read at 64 and 68.
constexpr std::size_t RECORDS = 72;
// Bytes 0-1 hold the range, 2-3 the return word and 4-6 three intensity bytes, little-endian and
// unaligned.
constexpr std::size_t RECORD_SIZE = 7;

// `rec` and `out` point at record and point 0, whatever `first` is. `first` counts records, not
// points, so with AmbientX3 writing starts at out[3 * first].
void v7_portable(const std::uint8_t* rec, RawPoint* out, std::size_t first, std::int32_t raw_x, std::uint16_t base,
                 zenth::IntensityMode mode) noexcept {
  using zenth::IntensityMode;
  // Return word bits 10, 11 and 12 give flags 0x0001, 0x0100 and 0x0002.
  std::uint16_t flags_of[8];
  // All eight flag combinations are built once, so each record needs only a lookup. A return word
  // of 0x1400 gives index 5, which adds RETURN_BIT0 and RETURN_BIT1 to the base.
  for (unsigned b = 0; b < 8; ++b) {
    flags_of[b] = static_cast<std::uint16_t>(base | ((b & 1u) ? flag::RETURN_BIT0 : 0) |
                                             ((b & 2u) ? flag::RETURN_BIT8 : 0) | ((b & 4u) ? flag::RETURN_BIT1 : 0));
  }
  rec += first * RECORD_SIZE;
  // One loop per mode keeps the mode test out of the per-channel work.
  if (mode != IntensityMode::AmbientX3) {
    const bool tof = mode == IntensityMode::Tof;
    for (std::size_t i = first; i < ZENTH_CHANNELS; ++i, rec += RECORD_SIZE) {
      const std::uint16_t word = le::u16(rec + 2);
      // Tof takes its intensity from the low 10 bits of the return word, 0 to 1023, below the
      // three return bits. Ambient uses the first intensity byte.
      const std::uint16_t intensity = tof ? static_cast<std::uint16_t>(word & 0x3FFu) : rec[4];
      store::raw_point(out[i], raw_x, 0, le::u16(rec), intensity, 0, flags_of[(word >> 10) & 7u],
                       static_cast<std::uint16_t>(i), 0);
    }
  } else {
    // Record i gives channels i, i + 520 and i + 1040, side by side.
    for (std::size_t i = first; i < ZENTH_CHANNELS; ++i, rec += RECORD_SIZE) {
      const std::uint32_t range = le::u16(rec);
      const std::uint16_t flags = flags_of[(le::u16(rec + 2) >> 10) & 7u];
      for (std::size_t k = 0; k < 3; ++k) {
        // The three points share range and flags and differ in intensity and channel: record 2
        // with k = 1 fills out[7] with channel 522.
        store::raw_point(out[3 * i + k], raw_x, 0, range, rec[4 + k], 0, flags,
                         static_cast<std::uint16_t>(i + k * ZENTH_CHANNELS), 0);
      }
    }
  }
}

#if ORVANE_PACKET_AVX2
// Four raw points from 64-bit words: `b` holds range and intensity, `c` flags
// and channel id, `a` the first word shared by every point.
ORVANE_TARGET_AVX2 inline void store4(RawPoint* out, __m256i a, __m256i b, __m256i c) noexcept {
  // A point is three words, so four points fill three vectors as a b0 c0 a | b1 c1 a b2 | c2 a b3
  // c3. Each blend mask bit covers 32 bits, so a word takes two: 0x0C replaces word 1 and 0x30
  // word 2.
  const __m256i v0 = _mm256_blend_epi32(_mm256_blend_epi32(a, _mm256_permute4x64_epi64(b, 0x00), 0x0C),
                                        _mm256_permute4x64_epi64(c, 0x00), 0x30);
  // 0xA5 spreads b as b1 b1 b2 b2, and mask 0xC3 keeps the outer two, leaving the middle for c1
  // and `a`.
  const __m256i v1 = _mm256_blend_epi32(_mm256_blend_epi32(a, _mm256_permute4x64_epi64(b, 0xA5), 0xC3),
                                        _mm256_permute4x64_epi64(c, 0x55), 0x0C);
  const __m256i v2 = _mm256_blend_epi32(_mm256_blend_epi32(a, _mm256_permute4x64_epi64(c, 0xFA), 0xC3),
                                        _mm256_permute4x64_epi64(b, 0xFF), 0x30);
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes), v0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + 32), v1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + 64), v2);
}

// Flags of four points from their return words (bits 10..12, low in each word).
ORVANE_TARGET_AVX2 inline __m256i flags4(__m256i word, __m256i base) noexcept {
  const __m256i w = _mm256_srli_epi64(word, 10);
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i bit0 = _mm256_and_si256(w, one);
  // Bit 1 moves up 7 places to 0x0100, and below bit 2 moves down one to 0x0002. The masks drop
  // every other bit, so the word may carry its intensity bits too.
  const __m256i bit8 = _mm256_slli_epi64(_mm256_and_si256(w, _mm256_set1_epi64x(2)), 7);
  const __m256i bit1 = _mm256_srli_epi64(_mm256_and_si256(w, _mm256_set1_epi64x(4)), 1);
  return _mm256_or_si256(_mm256_or_si256(base, bit0), _mm256_or_si256(bit8, bit1));
}

// Shuffle control picking, for two records in each 128-bit lane at byte
// offsets o0 and o1, the bytes given per 64-bit word (-1: zero).
constexpr std::int8_t Z = -1;

// Returns how many channels it decoded; the rest is left to the portable loop.
ORVANE_TARGET_AVX2 std::size_t v7_avx2(const std::uint8_t* rec, const std::uint8_t* end, RawPoint* out,
                                       std::int32_t raw_x, std::uint16_t base, zenth::IntensityMode mode) noexcept {
  using zenth::IntensityMode;
  // The cast to unsigned stops sign extension, leaving the upper half of the word zero as the
  // portable loop does.
  const __m256i a = _mm256_set1_epi64x(static_cast<std::uint32_t>(raw_x));
  const __m256i flag_base = _mm256_set1_epi64x(base);
  // The return word of the record at offset 0 and 7 of each lane.
  const __m256i word_pick = _mm256_setr_epi8(2, 3, Z, Z, Z, Z, Z, Z, 9, 10, Z, Z, Z, Z, Z, Z,  //
                                             2, 3, Z, Z, Z, Z, Z, Z, 9, 10, Z, Z, Z, Z, Z, Z);
  std::size_t i = 0;
  // Each step reads 30 bytes: four records and two bytes past them.
  if (mode != IntensityMode::AmbientX3) {
    const bool tof = mode == IntensityMode::Tof;
    // Range, then the intensity byte or the return word.
    const __m256i range_pick =
        tof ? _mm256_setr_epi8(0, 1, Z, Z, 2, 3, Z, Z, 7, 8, Z, Z, 9, 10, Z, Z,  //
                               0, 1, Z, Z, 2, 3, Z, Z, 7, 8, Z, Z, 9, 10, Z, Z)
            : _mm256_setr_epi8(0, 1, Z, Z, 4, Z, Z, Z, 7, 8, Z, Z, 11, Z, Z, Z,  //
                               0, 1, Z, Z, 4, Z, Z, Z, 7, 8, Z, Z, 11, Z, Z, Z);
    // Tof picks the whole return word as intensity, so the mask keeps 32 range bits and 10
    // intensity bits and clears the return bits above them.
    const __m256i keep = _mm256_set1_epi64x(tof ? 0x000003FFFFFFFFFFll : -1ll);
    // Channel ids sit at bit 16, directly above the 16 flag bits, so a plain OR joins the two.
    __m256i channel = _mm256_setr_epi64x(0ll << 16, 1ll << 16, 2ll << 16, 3ll << 16);
    const __m256i step = _mm256_set1_epi64x(4ll << 16);
    // The second load starts at byte 14 and takes 16, hence the 30. If the packet ends right after
    // its last record, the last group fails this test and goes to the portable loop.
    for (; i + 4 <= ZENTH_CHANNELS && rec + 30 <= end; i += 4, rec += 4 * RECORD_SIZE) {
      const __m256i src = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rec))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(rec + 14)), 1);
      // The byte shuffle works within 128-bit lanes. Loading at 0 and 14 puts two whole records in
      // each lane, at offsets 0 and 7, so one control serves both.
      const __m256i b = _mm256_and_si256(_mm256_shuffle_epi8(src, range_pick), keep);
      const __m256i c = _mm256_or_si256(flags4(_mm256_shuffle_epi8(src, word_pick), flag_base), channel);
      store4(out + i, a, b, c);
      channel = _mm256_add_epi64(channel, step);
    }
    return i;
  }
  // Records r0..r3 give points r0 r0 r0 r1 | r1 r1 r2 r2 | r2 r3 r3 r3; the
  // loads hold (r0 r1 | r0 r1), (r0 r1 | r2 r3) and (r2 r3 | r2 r3).
  const __m256i range_pick[3] = {
      _mm256_setr_epi8(0, 1, Z, Z, 4, Z, Z, Z, 0, 1, Z, Z, 5, Z, Z, Z,  //
                       0, 1, Z, Z, 6, Z, Z, Z, 7, 8, Z, Z, 11, Z, Z, Z),
      _mm256_setr_epi8(7, 8, Z, Z, 12, Z, Z, Z, 7, 8, Z, Z, 13, Z, Z, Z,  //
                       0, 1, Z, Z, 4, Z, Z, Z, 0, 1, Z, Z, 5, Z, Z, Z),
      _mm256_setr_epi8(0, 1, Z, Z, 6, Z, Z, Z, 7, 8, Z, Z, 11, Z, Z, Z,  //
                       7, 8, Z, Z, 12, Z, Z, Z, 7, 8, Z, Z, 13, Z, Z, Z),
  };
  // Follows the same record order as range_pick: the three points of a record repeat its return
  // word while their intensity byte changes.
  const __m256i word_of[3] = {
      _mm256_setr_epi8(2, 3, Z, Z, Z, Z, Z, Z, 2, 3, Z, Z, Z, Z, Z, Z,  //
                       2, 3, Z, Z, Z, Z, Z, Z, 9, 10, Z, Z, Z, Z, Z, Z),
      _mm256_setr_epi8(9, 10, Z, Z, Z, Z, Z, Z, 9, 10, Z, Z, Z, Z, Z, Z,  //
                       2, 3, Z, Z, Z, Z, Z, Z, 2, 3, Z, Z, Z, Z, Z, Z),
      _mm256_setr_epi8(2, 3, Z, Z, Z, Z, Z, Z, 9, 10, Z, Z, Z, Z, Z, Z,  //
                       9, 10, Z, Z, Z, Z, Z, Z, 9, 10, Z, Z, Z, Z, Z, Z),
  };
  constexpr long long C = ZENTH_CHANNELS;
  // Channels in output order: 0, 520, 1040, 1 | 521, 1041, 2, 522 | 1042, 3, 523, 1043. Each lane
  // grows by 4 per pass, not 12, because a pass consumes four records.
  __m256i channel[3] = {
      _mm256_setr_epi64x(0ll << 16, C << 16, (2 * C) << 16, 1ll << 16),
      _mm256_setr_epi64x((1 + C) << 16, (1 + 2 * C) << 16, 2ll << 16, (2 + C) << 16),
      _mm256_setr_epi64x((2 + 2 * C) << 16, 3ll << 16, (3 + C) << 16, (3 + 2 * C) << 16),
  };
  const __m256i step = _mm256_set1_epi64x(4ll << 16);
  for (; i + 4 <= ZENTH_CHANNELS && rec + 30 <= end; i += 4, rec += 4 * RECORD_SIZE) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rec));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rec + 14));
    // Shuffles cannot cross lanes, so a pair of records is duplicated wherever both lanes need it.
    const __m256i src[3] = {_mm256_inserti128_si256(_mm256_castsi128_si256(lo), lo, 1),
                            _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1),
                            _mm256_inserti128_si256(_mm256_castsi128_si256(hi), hi, 1)};
    for (int g = 0; g < 3; ++g) {
      const __m256i b = _mm256_shuffle_epi8(src[g], range_pick[g]);
      const __m256i c = _mm256_or_si256(flags4(_mm256_shuffle_epi8(src[g], word_of[g]), flag_base), channel[g]);
      // Each group stores four of the twelve points. With i = 4 and g = 2 it starts at out[20],
      // the third point of record 6.
      store4(out + 3 * i + 4 * g, a, b, c);
      channel[g] = _mm256_add_epi64(channel[g], step);
    }
  }
  return i;
}
#endif

}  // namespace

void kernel::zenth_v7_points(Isa isa, const std::uint8_t* records, const std::uint8_t* end, RawPoint* out,
                             std::int32_t raw_x, std::uint16_t base, zenth::IntensityMode mode) noexcept {
  std::size_t done = 0;
#if ORVANE_PACKET_AVX2
  // `done` stays 0 on a lower instruction set, and the portable loop then decodes every record.
  if (isa >= Isa::Avx2) done = v7_avx2(records, end, out, raw_x, base, mode);
#else
  (void)isa;
  (void)end;
#endif
  v7_portable(records, out, done, raw_x, base, mode);
}

Result<SharedRawPoints, ParserError> parse_zenth_v7(std::span<const std::uint8_t> p, PacketOrigin origin,
                                                    SequenceTable& sequences, const stdv::Config* settings) {
  // The length test comes first because the fixed offsets up to byte 23 are read before the body
  // size is known to fit. It also keeps the subtraction of 24 below from wrapping.
  if (p.size() < 24) return err(PacketError::Kind::InvalidHeaderLength);
  if (!le::has_signature(p, "STDV")) return err(PacketError::Kind::UnexpectedSignature);
  if (p[4] != 3) return err(PacketError::Kind::UnexpectedHeaderVersion);
  if (p[16] != 7) return err(PacketError::Kind::UnexpectedPointVersion);
  if (p.size() - 24 < ZENTH_BODY_SIZE) return err(PacketError::Kind::InvalidPayloadLength);

  const std::int64_t timestamp = le::i64(&p[8]);
  const std::uint32_t sequence_id = le::u32(&p[20]);
  // Reached only once all checks have passed, so a rejected packet never touches the sequence
  // table.
  const std::uint16_t delta = sequences.advance(origin.handle, timestamp, sequence_id);

  using zenth::IntensityMode;
  // Ambient applies both when there are no settings and when the settings leave the mode unset.
  const IntensityMode mode =
      settings && settings->intensity_mode ? *settings->intensity_mode : IntensityMode::Ambient;

  // Only the low 20 bits count, so the value is never negative.
  const std::int32_t raw_x = static_cast<std::int32_t>(le::u32(&p[64]) & 0xFFFFFu);
  const std::uint32_t parity = le::u32(&p[68]);
  std::uint16_t base = 0;
  if (parity >> 31) base |= flag::FRAME_PARITY;
  // COLUMN is set when bits 31 and 30 agree: 0xC0000000 gives both flags, 0x80000000 only
  // FRAME_PARITY, and 0 only COLUMN.
  if ((parity >> 31) == ((parity >> 30) & 1u)) base |= flag::COLUMN;
  if (mode != IntensityMode::Tof) base |= flag::ALT_INTENSITY;

  const bool x3 = mode == IntensityMode::AmbientX3;
  // Every byte of every point is written below.
  auto batch = pool::take_batch<RawPoints>(x3 ? 3 * ZENTH_CHANNELS : ZENTH_CHANNELS);
  RawPoint* out = batch->points.data();
  kernel::zenth_v7_points(kernel::best_isa(), p.data() + RECORDS, p.data() + p.size(), out, raw_x, base, mode);
  // Only the first point carries the delta. This has to follow the kernel, which writes whole
  // points and would overwrite it.
  out[0].relative_timestamp = delta;

  batch->handle = origin.handle;
  batch->timestamp = timestamp;
  batch->receive_time = origin.receive_time;
  batch->sequence_id = sequence_id;
  batch->has_sequence_id = true;
  return SharedRawPoints(std::move(batch));
}

}  // namespace orvane::packet
