#include <orvane/packet/hrad.hpp>

#include <lz4.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "batch_pool.hpp"
#include "bytes.hpp"
#include "decode_forms.hpp"
#include "kernels.hpp"
#include "le.hpp"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define ORVANE_HRAD_AVX2 1
#include <immintrin.h>

#include "zenth_wide.hpp"
#endif

namespace orvane::packet {

namespace {
constexpr std::size_t HLZ4_HEADER_SIZE = 6;
constexpr std::size_t TRANSMITTERS = 40;
constexpr std::size_t COLUMN_CHANNELS = 520;

// Point kind byte to the flag bits it adds.
constexpr std::array<std::uint16_t, 256> KIND_FLAGS = [] {
  std::array<std::uint16_t, 256> t{};
  t[1] = flag::RETURN_BIT1;
  t[2] = flag::RETURN_BIT8;
  t[3] = flag::RETURN_BIT0;
  t[5] = flag::RETURN_BIT7;
  t[7] = flag::INVALID;
  t[8] = flag::RETURN_BIT0 | flag::RETURN_BIT1;
  t[9] = flag::RETURN_BIT0 | flag::RETURN_BIT8;
  return t;
}();
}  // namespace

Result<HradView, ParserError> parse_hrad(std::span<const std::uint8_t> p) {
  if (p.size() < HRAD_HEADER_SIZE) return err(PacketError::Kind::InvalidHeaderLength);
  if (!le::has_signature(p, "HRAD")) return err(PacketError::Kind::UnexpectedSignature);
  HradView v;
  v.point_count = le::u16(&p[20]);
  const std::size_t points_size = std::size_t{v.point_count} * HRAD_POINT_SIZE;
  if (p.size() - HRAD_HEADER_SIZE < points_size) return err(PacketError::Kind::InvalidPayloadLength);
  v.sequence_id = le::u32(&p[4]);
  v.timestamp = le::i64(&p[8]);
  v.frame_parity = p[16] & 1u;
  v.encoder = le::u24(&p[17]);
  v.first_channel = le::u16(&p[22]);
  v.points = p.subspan(HRAD_HEADER_SIZE, points_size);
  const std::size_t rest = p.size() - HRAD_HEADER_SIZE - points_size;
  if (rest >= HRAD_TRAILER_SIZE) v.trailer = p.subspan(HRAD_HEADER_SIZE + points_size, HRAD_TRAILER_SIZE);
  return v;
}

Result<std::span<const std::uint8_t>, ParserError> decompress_hlz4(std::span<const std::uint8_t> p,
                                                                   std::span<std::uint8_t> buffer) {
  if (p.size() < HLZ4_HEADER_SIZE) return err(PacketError::Kind::InvalidHeaderLength);
  if (!le::has_signature(p, "HLZ4")) return err(PacketError::Kind::UnexpectedSignature);
  const std::size_t block = p.size() - HLZ4_HEADER_SIZE;
  const std::size_t capacity = std::min<std::size_t>(buffer.size(), std::numeric_limits<int>::max());
  if (block == 0) return err(ParserError::decompression(Lz4Error(0, capacity)));
  if (block > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return err(ParserError::decompression(Lz4Error(-1, capacity)));
  }
  const int written = LZ4_decompress_safe(reinterpret_cast<const char*>(p.data() + HLZ4_HEADER_SIZE),
                                          reinterpret_cast<char*>(buffer.data()), static_cast<int>(block),
                                          static_cast<int>(capacity));
  if (written < 0) return err(ParserError::decompression(Lz4Error(written, capacity)));
  if (static_cast<std::size_t>(written) != le::u16(&p[4])) return err(PacketError::Kind::InvalidPayloadLength);
  return std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(written));
}

namespace {

// Words of a bit set of `n` slots.
constexpr std::size_t words_for(std::size_t n) noexcept { return (n + 63) / 64; }

// The bits of slots [first, end) in each word they touch, lowest word first;
// `end` is past `first`.
template <class Visit>
inline void for_each_word(std::size_t first, std::size_t end, Visit visit) noexcept {
  const std::size_t last = end - 1;
  const std::uint64_t low = ~std::uint64_t{0} << (first % 64);
  const std::uint64_t high = ~std::uint64_t{0} >> (63 - last % 64);
  if (first / 64 == last / 64) {
    visit(first / 64, low & high);
    return;
  }
  visit(first / 64, low);
  // Hidden from the optimizer: a run of all-ones stores would become a call to memset.
  const std::uint64_t all = ~std::uint64_t{bytes::opaque(0)};
  for (std::size_t w = first / 64 + 1; w < last / 64; ++w) visit(w, all);
  visit(last / 64, high);
}

}  // namespace

void RawPointSet::open_unfilled(std::size_t size) {
  // A discarded set's slots are reused; an emitted set's left with it.
  if (batch_) {
    batch_->points.resize(size);
  } else {
    batch_ = pool::take_batch<RawPoints>(size);
  }
  filled_.assign(words_for(size), 0);
  filled_count_ = 0;
}

void RawPointSet::open(std::size_t size) {
  open_unfilled(size);
  if (size > 0) bytes::zero(batch_->points.data(), size * sizeof(RawPoint));
}

std::shared_ptr<RawPoints> RawPointSet::take() noexcept {
  filled_.clear();
  filled_count_ = 0;
  return std::move(batch_);
}

std::uint16_t hrad_base_flags(const HradView& view, bool& column) noexcept {
  const bool parity = view.frame_parity != 0;
  column = view.trailer.empty() ? parity : view.trailer[44] == view.frame_parity;
  std::uint16_t base = flag::ALT_INTENSITY;
  if (parity) base |= flag::FRAME_PARITY;
  if (column) base |= flag::COLUMN;
  return base;
}

namespace {

// The transmitter value of a channel: the trailer byte its map entry names,
// or the first one.
inline std::uint16_t transmitter_of(std::size_t slot, std::size_t map_offset, const std::uint16_t* map,
                                    std::size_t map_size, const std::uint8_t* transmitters) noexcept {
  const std::size_t c = (slot + map_offset) & 0xFFFFu;
  std::size_t t = 0;
  if (c < map_size && map[c] < TRANSMITTERS) t = map[c];
  return transmitters[t];
}

// Records of a run of slots that no packet has filled since the set was
// opened: each record is written whole, with zeros in the fields a packet
// does not set.
void fresh_records_plain(RawPoint* out, const std::uint8_t* src, std::size_t n, std::size_t first_slot,
                         std::int32_t raw_x, std::uint16_t base, const std::uint16_t* entries,
                         const std::uint8_t* transmitters) noexcept {
  const std::uint64_t position = static_cast<std::uint32_t>(raw_x);  // raw_z 0
  auto* dst = reinterpret_cast<unsigned char*>(out);
  for (std::size_t i = 0; i < n; ++i, src += HRAD_POINT_SIZE, dst += sizeof(RawPoint)) {
    // Range and intensity are the point's first six bytes; relative_timestamp 0.
    const std::uint64_t measure = le::u64(src) & 0xFFFF'FFFF'FFFFull;
    std::uint64_t tx = 0;
    if (transmitters) tx = transmitters[entries[i] < TRANSMITTERS ? entries[i] : 0];
    const std::uint64_t tags = std::uint64_t{static_cast<std::uint16_t>(base | KIND_FLAGS[src[7]])} |
                               (std::uint64_t{static_cast<std::uint16_t>(first_slot + i)} << 16) | (tx << 32);
    std::memcpy(dst, &position, 8);
    std::memcpy(dst + 8, &measure, 8);
    std::memcpy(dst + 16, &tags, 8);
  }
}

#ifdef ORVANE_HRAD_AVX2

// Four points a step: the kind flags by byte shuffles into a 16-entry table
// (kinds from 16 up have none), the channel counting in a 16-bit lane, and
// the three words of each record regrouped across the lanes into three stores.
__attribute__((target("avx2"))) void fresh_records_avx2(RawPoint* out, const std::uint8_t* src, std::size_t n,
                                                        std::size_t first_slot, std::int32_t raw_x,
                                                        std::uint16_t base, const std::uint16_t* entries,
                                                        const std::uint8_t* transmitters) noexcept {
  static_assert(KIND_FLAGS[16] == 0 && KIND_FLAGS[255] == 0);
  alignas(16) std::uint8_t low[16], high[16];
  for (std::size_t k = 0; k < 16; ++k) {
    low[k] = static_cast<std::uint8_t>(KIND_FLAGS[k]);
    high[k] = static_cast<std::uint8_t>(KIND_FLAGS[k] >> 8);
  }
  const __m256i flags_low = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(low)));
  const __m256i flags_high = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(high)));
  constexpr char Z = static_cast<char>(0x80);
  const __m256i kind_low = _mm256_setr_epi8(7, Z, Z, Z, Z, Z, Z, Z, 15, Z, Z, Z, Z, Z, Z, Z,  //
                                            7, Z, Z, Z, Z, Z, Z, Z, 15, Z, Z, Z, Z, Z, Z, Z);
  const __m256i kind_high = _mm256_setr_epi8(Z, 7, Z, Z, Z, Z, Z, Z, Z, 15, Z, Z, Z, Z, Z, Z,  //
                                             Z, 7, Z, Z, Z, Z, Z, Z, Z, 15, Z, Z, Z, Z, Z, Z);
  // Kinds up to 15 become 0x70-0x7F (a table index), larger ones and the
  // shuffled-in zeros 0x80 or more (a zero byte).
  const __m256i to_index = _mm256_set1_epi8(0x70);
  // The 40 transmitter values as three shuffle tables: 0-15, 16-31 and
  // 32-39 (the last loaded from 28, inside the trailer, and moved down).
  __m256i tx_table[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  if (transmitters) {
    const auto* m = reinterpret_cast<const __m128i*>(transmitters);
    tx_table[0] = _mm256_broadcastsi128_si256(_mm_loadu_si128(m));
    tx_table[1] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(transmitters + 16)));
    tx_table[2] = _mm256_broadcastsi128_si256(
        _mm_srli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(transmitters + 28)), 4));
  }
  const __m128i last_transmitter = _mm_set1_epi16(TRANSMITTERS - 1);
  const __m256i sixteen = _mm256_set1_epi8(16);
  const __m256i tx_place = _mm256_setr_epi8(Z, Z, Z, Z, 0, Z, Z, Z, Z, Z, Z, Z, 1, Z, Z, Z,  //
                                            Z, Z, Z, Z, 2, Z, Z, Z, Z, Z, Z, Z, 3, Z, Z, Z);
  const __m256i measure_mask = _mm256_set1_epi64x(0xFFFF'FFFF'FFFFll);
  const __m256i position = _mm256_set1_epi64x(static_cast<std::uint32_t>(raw_x));
  const __m256i base_flags = _mm256_set1_epi64x(base);
  __m256i slot = _mm256_setr_epi16(0, static_cast<std::int16_t>(first_slot), 0, 0, 0, static_cast<std::int16_t>(first_slot + 1), 0, 0,
                                   0, static_cast<std::int16_t>(first_slot + 2), 0, 0, 0, static_cast<std::int16_t>(first_slot + 3), 0, 0);
  const __m256i slot_step = _mm256_setr_epi16(0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0);

  auto* dst = reinterpret_cast<__m256i*>(out);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4, src += 4 * HRAD_POINT_SIZE, dst += 3) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    const __m256i measure = _mm256_and_si256(v, measure_mask);
    const __m256i flags =
        _mm256_or_si256(_mm256_shuffle_epi8(flags_low, _mm256_adds_epu8(_mm256_shuffle_epi8(v, kind_low), to_index)),
                        _mm256_shuffle_epi8(flags_high, _mm256_adds_epu8(_mm256_shuffle_epi8(v, kind_high), to_index)));
    __m256i txs = _mm256_setzero_si256();
    if (transmitters) {
      // Entries past the transmitters name the first; the four indexes as bytes.
      __m128i e = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(entries + i));
      e = _mm_and_si128(e, _mm_cmpeq_epi16(_mm_min_epu16(e, last_transmitter), e));
      // Each index looked up in the table whose range holds it; out of a
      // table's range (below it, wrapping, or above) the index is 0x80 or more.
      const __m256i t0 = _mm256_broadcastd_epi32(_mm_packus_epi16(e, e));
      const __m256i t1 = _mm256_sub_epi8(t0, sixteen);
      const __m256i t2 = _mm256_sub_epi8(t1, sixteen);
      const __m256i values =
          _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(tx_table[0], _mm256_adds_epu8(t0, to_index)),
                                          _mm256_shuffle_epi8(tx_table[1], _mm256_adds_epu8(t1, to_index))),
                          _mm256_shuffle_epi8(tx_table[2], _mm256_adds_epu8(t2, to_index)));
      txs = _mm256_shuffle_epi8(values, tx_place);
    }
    const __m256i tags = _mm256_or_si256(_mm256_or_si256(flags, base_flags), _mm256_or_si256(slot, txs));
    slot = _mm256_add_epi16(slot, slot_step);
    const __m256i a = _mm256_unpacklo_epi64(position, measure);  // P m0 | P m2
    const __m256i b = _mm256_unpacklo_epi64(tags, position);     // t0 P | t2 P
    const __m256i c = _mm256_unpackhi_epi64(measure, tags);      // m1 t1 | m3 t3
    _mm256_storeu_si256(dst, _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(c, a, 0x30));
    _mm256_storeu_si256(dst + 2, _mm256_permute2x128_si256(b, c, 0x31));
  }
  if (i < n) {
    fresh_records_plain(out + i, src, n - i, first_slot + i, raw_x, base, transmitters ? entries + i : nullptr,
                        transmitters);
  }
}

// The kinds below 32 as 16-bit words, for one word permute.
struct alignas(64) KindWords {
  std::uint16_t flags[32];
};
constexpr KindWords KIND_WORDS = [] {
  KindWords k{};
  for (std::size_t i = 0; i < 32; ++i) k.flags[i] = KIND_FLAGS[i];
  return k;
}();
static_assert([] {
  for (std::size_t i = 32; i < KIND_FLAGS.size(); ++i) {
    if (KIND_FLAGS[i] != 0) return false;
  }
  return KIND_FLAGS[0] == 0;  // the other words of a kind's lane look entry 0 up
}());

// The third word of the records of eight points: base flags | channel << 16
// (`slot_base`), the kind flags, and the transmitter value << 32 that each
// 16-bit map entry in `entries` names.
template <bool TRANSMITTED>
ORVANE_TARGET_AVX512 inline __m512i fresh_tags8(__m512i v, __m128i entries, __m512i kind_table, __m512i tx_table,
                                                __m512i slot_base) noexcept {
  const __m512i kind = _mm512_srli_epi64(v, 56);
  const __m512i flags = _mm512_maskz_mov_epi64(_mm512_cmplt_epu64_mask(kind, _mm512_set1_epi64(32)),
                                               _mm512_permutexvar_epi16(kind, kind_table));
  if constexpr (TRANSMITTED) {
    // Entries past the transmitters name the first.
    __m512i e = _mm512_cvtepu16_epi64(entries);
    e = _mm512_maskz_mov_epi64(_mm512_cmplt_epu64_mask(e, _mm512_set1_epi64(TRANSMITTERS)), e);
    constexpr __mmask64 TX_BYTE = 0x1010'1010'1010'1010ull;  // byte 4 of each lane
    const __m512i tx = _mm512_maskz_permutexvar_epi8(TX_BYTE, _mm512_slli_epi64(e, 32), tx_table);
    return _mm512_ternarylogic_epi64(flags, slot_base, tx, 0xFE);  // a | b | c
  } else {
    (void)entries;
    (void)tx_table;
    return _mm512_or_si512(flags, slot_base);
  }
}

// What every step of the AVX-512 form uses.
struct FreshConstants {
  __m512i kind_table, tx_table, measure_mask, position;
  std::uint16_t base;
  std::size_t first_slot;
};

// Base flags in the low word of each lane, the channel of point `i` on in the next.
ORVANE_TARGET_AVX512 inline __m512i slot_base_at(const FreshConstants& k, std::size_t i) noexcept {
  return _mm512_add_epi16(
      _mm512_set1_epi64(static_cast<long long>(k.base | ((k.first_slot + i) & 0xFFFFu) << 16)),
      _mm512_setr_epi64(0, 1 << 16, 2 << 16, 3 << 16, 4 << 16, 5 << 16, 6 << 16, 7 << 16));
}

// Points i to i + count - 1 (count below 8) with masked loads and stores:
// nothing read past the points and entries, nothing written past their records.
template <bool TRANSMITTED>
ORVANE_TARGET_AVX512 inline void fresh_part8(RawPoint* out, const std::uint8_t* src, const std::uint16_t* entries,
                                             std::size_t i, std::size_t count, const FreshConstants& k) noexcept {
  const auto lanes = static_cast<__mmask8>((1u << count) - 1);
  const __m512i v = _mm512_maskz_loadu_epi64(lanes, src + HRAD_POINT_SIZE * i);
  __m128i e = _mm_setzero_si128();
  if constexpr (TRANSMITTED) e = _mm512_castsi512_si128(_mm512_maskz_loadu_epi16(lanes, entries + i));
  const __m512i measure = _mm512_and_si512(v, k.measure_mask);
  const __m512i tags = fresh_tags8<TRANSMITTED>(v, e, k.kind_table, k.tx_table, slot_base_at(k, i));
  // As kernel::store_raw8: word w of the output is the position for w % 3
  // == 0, the measure for 1, the tags for 2, of point w / 3.
  const __m512i i0 = _mm512_setr_epi64(0, 0, 8, 0, 1, 9, 0, 2);
  const __m512i i1 = _mm512_setr_epi64(10, 0, 3, 11, 0, 4, 12, 0);
  const __m512i i2 = _mm512_setr_epi64(5, 13, 0, 6, 14, 0, 7, 15);
  const std::uint32_t words = (std::uint32_t{1} << (3 * count)) - 1;  // at most 21 words
  auto* dst = reinterpret_cast<long long*>(out + i);
  _mm512_mask_storeu_epi64(dst, static_cast<__mmask8>(words),
                           _mm512_mask_blend_epi64(0x49, _mm512_permutex2var_epi64(measure, i0, tags), k.position));
  _mm512_mask_storeu_epi64(dst + 8, static_cast<__mmask8>(words >> 8),
                           _mm512_mask_blend_epi64(0x92, _mm512_permutex2var_epi64(measure, i1, tags), k.position));
  _mm512_mask_storeu_epi64(dst + 16, static_cast<__mmask8>(words >> 16),
                           _mm512_mask_blend_epi64(0x24, _mm512_permutex2var_epi64(measure, i2, tags), k.position));
}

// Eight points a step: the kind flags and the transmitter values each from
// one permute of a table held in a register, and the records stored as the
// Zenth forms store theirs. Eight records are three cache lines: a first
// partial step brings the stores of the others onto line boundaries.
template <bool TRANSMITTED>
ORVANE_TARGET_AVX512 void fresh_records_avx512_of(RawPoint* out, const std::uint8_t* src, std::size_t n,
                                                  std::size_t first_slot, std::int32_t raw_x, std::uint16_t base,
                                                  const std::uint16_t* entries,
                                                  const std::uint8_t* transmitters) noexcept {
  FreshConstants k{_mm512_load_si512(KIND_WORDS.flags), _mm512_setzero_si512(),
                   _mm512_set1_epi64(0xFFFF'FFFF'FFFFll), _mm512_set1_epi64(static_cast<std::uint32_t>(raw_x)), base,
                   first_slot};
  if constexpr (TRANSMITTED) k.tx_table = _mm512_maskz_loadu_epi8((__mmask64{1} << TRANSMITTERS) - 1, transmitters);

  // Record j starts on a line where 24 j + address is a multiple of 64,
  // which some j below 8 meets when the address is a multiple of 8.
  const auto address = reinterpret_cast<std::uintptr_t>(out);
  std::size_t i = address % 8 == 0 ? (3 * ((64 - address % 64) / 8)) % 8 : 0;
  if (i > n) i = n;
  if (i > 0) fresh_part8<TRANSMITTED>(out, src, entries, 0, i, k);

  __m512i slot_base = slot_base_at(k, i);
  const __m512i slot_step = _mm512_set1_epi64(8 << 16);
  for (; i + 8 <= n; i += 8) {
    const __m512i v = _mm512_loadu_si512(src + HRAD_POINT_SIZE * i);
    __m128i e = _mm_setzero_si128();
    if constexpr (TRANSMITTED) e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries + i));
    kernel::store_raw8(out + i, k.position, _mm512_and_si512(v, k.measure_mask),
                       fresh_tags8<TRANSMITTED>(v, e, k.kind_table, k.tx_table, slot_base));
    slot_base = _mm512_add_epi16(slot_base, slot_step);
  }
  if (i < n) fresh_part8<TRANSMITTED>(out, src, entries, i, n - i, k);
}

void fresh_records_avx512(RawPoint* out, const std::uint8_t* src, std::size_t n, std::size_t first_slot,
                          std::int32_t raw_x, std::uint16_t base, const std::uint16_t* entries,
                          const std::uint8_t* transmitters) noexcept {
  if (transmitters) {
    fresh_records_avx512_of<true>(out, src, n, first_slot, raw_x, base, entries, transmitters);
  } else {
    fresh_records_avx512_of<false>(out, src, n, first_slot, raw_x, base, entries, transmitters);
  }
}

#endif

// A run of untouched slots. The map entries of a run lie side by side unless
// the channel numbers wrap or the map ends within it; only then are they
// gathered first, a chunk at a time.
void fill_fresh(RawPoint* slots, std::size_t first, std::size_t n, const std::uint8_t* src, std::int32_t raw_x,
                std::uint16_t base, std::size_t map_offset, const std::uint16_t* map, std::size_t map_size,
                const std::uint8_t* transmitters) noexcept {
  static const auto records = forms::hrad_fresh_forms().back().records;
  const std::size_t c0 = first + map_offset;
  if (!transmitters || (c0 + n <= 0x10000u && c0 + n <= map_size)) {
    records(slots + first, src, n, first, raw_x, base, transmitters ? map + c0 : nullptr, transmitters);
    return;
  }
  constexpr std::size_t CHUNK = 256;
  std::uint16_t entries[CHUNK];
  for (std::size_t done = 0; done < n; done += CHUNK) {
    const std::size_t count = std::min(CHUNK, n - done);
    for (std::size_t i = 0; i < count; ++i) {
      // Channels past the map's end name the first transmitter.
      const std::size_t c = (c0 + done + i) & 0xFFFFu;
      entries[i] = c < map_size ? map[c] : std::uint16_t{0};
    }
    records(slots + first + done, src + HRAD_POINT_SIZE * done, count, first + done, raw_x, base, entries,
            transmitters);
  }
}

}  // namespace

std::vector<forms::HradFresh> forms::hrad_fresh_forms() {
  std::vector<HradFresh> all{{"plain", fresh_records_plain}};
#ifdef ORVANE_HRAD_AVX2
  const kernel::Isa isa = kernel::best_isa();
  if (isa >= kernel::Isa::Avx2) all.push_back({"avx2", fresh_records_avx2});
  if (isa >= kernel::Isa::Avx512) all.push_back({"avx512", fresh_records_avx512});
#endif
  return all;
}

namespace {

// The fill of `fill_raw_points`, with the time delta in plain values: an
// optional passed by value is built on the stack in halves and read back
// whole, which stalls on store forwarding.
// The set's parts are passed by its friends.
std::size_t fill_slots(const HradView& view, std::shared_ptr<RawPoints>& batch, std::vector<std::uint64_t>& filled_bits,
                       std::size_t& filled_total, const std::vector<std::uint16_t>* map, bool has_delta,
                       std::uint16_t time_delta) {
  bool column = false;
  const std::uint16_t base = hrad_base_flags(view, column);
  // (e × 180) >> 12 with e below 2^24 stays below 2^32.
  const std::int32_t raw_x = static_cast<std::int32_t>((view.encoder * 180u) >> 12);
  const std::size_t first = view.first_channel;
  const std::size_t n = view.point_count;
  const std::size_t end = first + n;  // at most 2 × 65535
  if (!batch) batch = pool::take_batch<RawPoints>(0);
  std::vector<RawPoint>& points = batch->points;
  if (end > points.size()) {
    points.resize(end);
    filled_bits.resize(words_for(end), 0);
  }
  const std::size_t size = points.size();
  const bool has_trailer = !view.trailer.empty();
  const std::uint8_t* transmitters = has_trailer ? view.trailer.data() + 4 : nullptr;
  const std::size_t map_offset = column ? COLUMN_CHANNELS : 0;

  // Everything the loop reads is held in locals: its stores may alias any
  // memory, and would otherwise force the map's bounds, the slot arrays and
  // the count to be reloaded on every point.
  const std::uint16_t* map_data = map ? map->data() : nullptr;
  const std::size_t map_size = map ? map->size() : 0;
  RawPoint* slots = points.data();
  std::uint64_t* filled = filled_bits.data();
  std::size_t filled_count = filled_total;
  const std::uint8_t* src = view.points.data();

  std::uint64_t any_filled = 0;
  if (n > 0) for_each_word(first, end, [&](std::size_t w, std::uint64_t bits) { any_filled |= filled[w] & bits; });
  if (any_filled == 0) {
    fill_fresh(slots, first, n, src, raw_x, base, map_offset, map_data, map_size, transmitters);
    if (n > 0) for_each_word(first, end, [&](std::size_t w, std::uint64_t bits) { filled[w] |= bits; });
    filled_count += n;
  } else {
    for (std::size_t slot = first; slot < end; ++slot, src += HRAD_POINT_SIZE) {
      RawPoint& point = slots[slot];
      std::uint64_t& word = filled[slot / 64];
      const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
      // A slot's first fill starts from zeros: the set may have opened unfilled.
      if ((word & bit) == 0) {
        std::memset(static_cast<void*>(&point), 0, sizeof(RawPoint));
        word |= bit;
        ++filled_count;
      }
      point.raw_x = raw_x;
      point.range = le::u32(src);
      point.intensity = le::u16(src + 4);
      point.flags = static_cast<std::uint16_t>(base | KIND_FLAGS[src[7]]);
      point.channel_id = static_cast<std::uint16_t>(slot);
      if (has_trailer) point.tx_value = transmitter_of(slot, map_offset, map_data, map_size, transmitters);
      // raw_z, relative_timestamp and, without a trailer, tx_value keep the slot's values.
    }
  }
  filled_total = filled_count;
  // An empty packet may name a channel past the last slot: its delta has no slot.
  if (first < size) slots[first].relative_timestamp = has_delta ? time_delta : std::uint16_t{0};
  return n;
}

}  // namespace

std::size_t fill_raw_points(const HradView& view, RawPointSet& set, const std::vector<std::uint16_t>* map,
                            std::optional<std::uint16_t> time_delta) {
  return fill_slots(view, set.batch_, set.filled_, set.filled_count_, map, time_delta.has_value(),
                    time_delta.value_or(0));
}

// A line more than the decompressed packets need: they start where their
// points lie on a line boundary, so that the decoder's loads of them never
// straddle two lines.
HradAssembler::HradAssembler() : buffer_(HLZ4_BUFFER_SIZE + 64, 0) {}

Result<std::optional<SharedRawPoints>, ParserError> HradAssembler::push(std::span<const std::uint8_t> payload,
                                                                        PacketOrigin origin,
                                                                        const hrad::Config* settings) {
  gap_.reset();
  discarded_.reset();
  if (payload.size() <= 5) return err(PacketError::Kind::InvalidHeaderLength);
  std::span<const std::uint8_t> content = payload;
  if (le::has_signature(payload, "HLZ4")) {
    const auto points_at = reinterpret_cast<std::uintptr_t>(buffer_.data()) + HRAD_HEADER_SIZE;
    const std::size_t skip = (64 - points_at % 64) % 64;
    auto decompressed = decompress_hlz4(payload, std::span(buffer_).subspan(skip, HLZ4_BUFFER_SIZE));
    if (!decompressed) return err(std::move(decompressed).error());
    content = decompressed.value();
  }
  auto parsed = parse_hrad(content);
  if (!parsed) return err(std::move(parsed).error());
  const HradView& view = parsed.value();
  if (std::size_t{view.first_channel} + view.point_count > HRAD_MAX_CHANNELS) {
    return err(PacketError::custom(
        box_error(MessageError("channels past " + std::to_string(HRAD_MAX_CHANNELS - 1) + " in an HRAD packet"))));
  }

  const std::size_t set_size =
      settings && settings->intensity_mode == zenth::IntensityMode::AmbientX3 ? 3 * COLUMN_CHANNELS
                                                                              : COLUMN_CHANNELS;
  const std::vector<std::uint16_t>* map =
      settings && settings->rx_to_tx_map ? &*settings->rx_to_tx_map : nullptr;

  bool inserted = false;
  if (!last_.set || last_.handle != origin.handle) {
    // Sets are never erased, and a node keeps its place in the map.
    auto [it, added] = sets_.try_emplace(origin.handle);
    inserted = added;
    last_.handle = origin.handle;
    last_.set = &it->second;
  }
  OpenSet& open = *last_.set;
  // Sets leave only once complete, so slots need no zeros beforehand.
  if (inserted) {
    open.set.open_unfilled(set_size);
    open.opened_for = set_size;
    open.timestamp = view.timestamp;
    open.receive_time = origin.receive_time;
    open.opening_sequence_id = view.sequence_id;
    open.last_sequence_id = view.sequence_id;
    fill_slots(view, open.set.batch_, open.set.filled_, open.set.filled_count_, map, false, 0);
    return std::optional<SharedRawPoints>{};
  }

  gap_ = sequence_gap(open.last_sequence_id, view.sequence_id);
  open.last_sequence_id = view.sequence_id;

  // Any other timestamp starts a new set, even one whose clamped delta is 0.
  if (view.timestamp == open.timestamp) {
    fill_slots(view, open.set.batch_, open.set.filled_, open.set.filled_count_, map, true, 0);
    return std::optional<SharedRawPoints>{};
  }

  // A set opened under another intensity mode has the wrong size: discarded.
  SharedRawPoints emitted;
  if (open.set.complete() && open.opened_for == set_size) {
    auto batch = open.set.take();
    batch->handle = origin.handle;
    batch->timestamp = open.timestamp;
    batch->receive_time = open.receive_time;
    batch->sequence_id = open.opening_sequence_id;
    batch->has_sequence_id = true;
    emitted = std::move(batch);
  } else {
    discarded_ = DiscardedSet{open.timestamp, open.set.filled(), open.set.size(), open.opened_for, set_size};
  }
  const std::uint16_t delta = clamped_time_delta(view.timestamp, open.timestamp);
  open.set.open_unfilled(set_size);
  open.opened_for = set_size;
  open.timestamp = view.timestamp;
  open.receive_time = origin.receive_time;
  open.opening_sequence_id = view.sequence_id;
  fill_slots(view, open.set.batch_, open.set.filled_, open.set.filled_count_, map, true, delta);
  if (!emitted) return err(ParserError::missing_packet());
  return std::optional<SharedRawPoints>(std::move(emitted));
}

}  // namespace orvane::packet
