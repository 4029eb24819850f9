#include <orvane/packet/waveform.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define ORVANE_ADCS_AVX2 1
#include <immintrin.h>
#endif

#include "bytes.hpp"
#include "decode_forms.hpp"
#include "le.hpp"
#include "record_pool.hpp"

namespace orvane::packet {

namespace {
constexpr std::size_t ADCP_HEADER = 36;
constexpr std::size_t ADCS_HEADER = 46;
constexpr std::size_t NOISE_FIRST_BIN = 514;  // the last 128 bins

// The histogram kernels read the bins where they lie in the packet: 642
// little-endian words, 80 blocks of eight and two more.
constexpr std::size_t BLOCKS = ADCS_BINS / 8;
static_assert(BLOCKS * 8 + 2 == ADCS_BINS);

std::uint16_t bin(const std::uint8_t* bins, std::size_t i) noexcept { return le::u16(bins + 2 * i); }

using forms::HistogramSummary;
using forms::NoiseSums;

std::uint16_t largest_bin_plain(const std::uint8_t* bins, std::uint8_t* copy) noexcept {
  bytes::copy(copy, bins, 2 * ADCS_BINS);
  std::uint16_t value = 0;
  for (std::size_t i = 0; i < ADCS_BINS; ++i) value = std::max(value, bin(bins, i));
  return value;
}

std::size_t last_bin_holding_plain(const std::uint8_t* bins, std::uint16_t value) noexcept {
  std::size_t i = ADCS_BINS - 1;
  while (i > 0 && bin(bins, i) != value) --i;
  return i;
}

NoiseSums noise_sums_plain(const std::uint8_t* bins) noexcept {
  NoiseSums s;
  for (std::size_t i = 0; i < 128; ++i) {
    const std::uint32_t b = bin(bins, i);
    s.sum += b;
    s.squares += std::uint64_t{b * b};
  }
  return s;
}

// The summary of a form that takes its three steps one after the other.
template <auto Largest, auto LastHolding, auto Noise>
HistogramSummary summary_in_steps(const std::uint8_t* bins, std::uint8_t* copy) noexcept {
  HistogramSummary s;
  s.largest = Largest(bins, copy);
  s.last = LastHolding(bins, s.largest);
  s.noise = Noise(bins + 2 * NOISE_FIRST_BIN);
  std::memset(copy + 2 * ADCS_BINS, 0, WAVEFORM_SAMPLES_SIZE - 2 * ADCS_BINS);
  return s;
}

constexpr auto summary_plain = summary_in_steps<largest_bin_plain, last_bin_holding_plain, noise_sums_plain>;

#if defined(__SSE2__) || defined(_M_X64)
#define ORVANE_ADCS_SSE2 1

__m128i block(const std::uint8_t* bins, std::size_t k) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bins + 16 * k));
}

std::uint16_t largest_bin_sse2(const std::uint8_t* bins, std::uint8_t* copy) noexcept {
  // SSE2 has only a signed 16-bit maximum: the bins are compared with their
  // top bit flipped. Four chains, so that the maxima do not wait on each other.
  const __m128i flip = _mm_set1_epi16(-0x8000);
  __m128i m[4] = {flip, flip, flip, flip};
  for (std::size_t k = 0; k < BLOCKS; k += 4) {
    for (std::size_t j = 0; j < 4; ++j) {
      const __m128i b = block(bins, k + j);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(copy + 16 * (k + j)), b);
      m[j] = _mm_max_epi16(m[j], _mm_xor_si128(b, flip));
    }
  }
  __m128i v = _mm_max_epi16(_mm_max_epi16(m[0], m[1]), _mm_max_epi16(m[2], m[3]));
  v = _mm_max_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_max_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  v = _mm_max_epi16(v, _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)));
  const auto largest = static_cast<std::uint16_t>(_mm_cvtsi128_si32(v) ^ 0x8000);
  std::memcpy(copy + 16 * BLOCKS, bins + 16 * BLOCKS, 4);
  return std::max({largest, bin(bins, ADCS_BINS - 2), bin(bins, ADCS_BINS - 1)});
}

std::size_t last_bin_holding_sse2(const std::uint8_t* bins, std::uint16_t value) noexcept {
  if (bin(bins, ADCS_BINS - 1) == value) return ADCS_BINS - 1;
  if (bin(bins, ADCS_BINS - 2) == value) return ADCS_BINS - 2;
  const __m128i wanted = _mm_set1_epi16(static_cast<std::int16_t>(value));
  for (std::size_t k = BLOCKS; k-- > 0;) {
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(block(bins, k), wanted)));
    // Two mask bits per bin: the highest set bit names the last match.
    if (mask != 0) return 8 * k + (std::bit_width(mask) - 1) / 2;
  }
  return 0;  // not reached: the value is one of the bins
}

NoiseSums noise_sums_sse2(const std::uint8_t* bins) noexcept {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;
  __m128i squares[2] = {zero, zero};
  for (std::size_t k = 0; k < 16; ++k) {
    const __m128i v = block(bins, k);
    sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_unpacklo_epi16(v, zero), _mm_unpackhi_epi16(v, zero)));
    // The full 32-bit squares from their low and high halves, widened to 64 bits.
    const __m128i lo = _mm_mullo_epi16(v, v);
    const __m128i hi = _mm_mulhi_epu16(v, v);
    const __m128i s0 = _mm_unpacklo_epi16(lo, hi);
    const __m128i s1 = _mm_unpackhi_epi16(lo, hi);
    squares[0] = _mm_add_epi64(squares[0], _mm_add_epi64(_mm_unpacklo_epi32(s0, zero), _mm_unpackhi_epi32(s0, zero)));
    squares[1] = _mm_add_epi64(squares[1], _mm_add_epi64(_mm_unpacklo_epi32(s1, zero), _mm_unpackhi_epi32(s1, zero)));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  const __m128i q = _mm_add_epi64(squares[0], squares[1]);
  alignas(16) std::uint64_t halves[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(halves), q);
  return {static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum)), halves[0] + halves[1]};
}

constexpr auto summary_sse2 = summary_in_steps<largest_bin_sse2, last_bin_holding_sse2, noise_sums_sse2>;

#endif

#ifdef ORVANE_ADCS_AVX2

// The bins in five groups of 128 and the last two. Each group's maximum comes
// from a tree of its blocks; the largest bin from the five. The group of the
// last largest bin is then the last whose maximum holds it, found without a
// loop, and only that group's blocks are compared with it.
constexpr std::size_t GROUPS = 5;
constexpr std::size_t GROUP_BINS = 128;
static_assert(GROUPS * GROUP_BINS + 2 == ADCS_BINS);
// Where the last two bins start; 96 bytes from there to the samples' end.
constexpr std::size_t TAIL = 2 * GROUPS * GROUP_BINS;
static_assert(TAIL + 96 == WAVEFORM_SAMPLES_SIZE);

// The last of up to five groups whose match mask is not zero (group 0 if none).
std::size_t last_group(const std::uint32_t (&matches)[GROUPS]) noexcept {
  std::size_t g = 0;
  for (std::size_t i = 1; i < GROUPS; ++i) g = matches[i] != 0 ? i : g;
  return g;
}

// The place of the last set bit of the masks, low ones first, in units of
// `bits_per_bin` bits; the masks are not all zero.
template <std::size_t N>
std::size_t last_set(const std::uint64_t (&masks)[N], unsigned bits_per_bin) noexcept {
  std::size_t last = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t at = (64 * i + 63 - static_cast<std::size_t>(std::countl_zero(masks[i]))) / bits_per_bin;
    last = masks[i] != 0 ? at : last;
  }
  return last;
}

// 32 bytes at a time, where the processor has AVX2 (which also has the
// unsigned 16-bit maximum): eight blocks a group.
// Sets the largest of the grouped bins' `grouped` and the two bins after the
// groups; true, with its last place, when that place is one of those two.
bool largest_in_tail(const std::uint8_t* bins, std::uint16_t grouped, HistogramSummary& s) noexcept {
  s.largest = std::max({grouped, bin(bins, ADCS_BINS - 2), bin(bins, ADCS_BINS - 1)});
  if (bin(bins, ADCS_BINS - 1) == s.largest) {
    s.last = ADCS_BINS - 1;
    return true;
  }
  if (bin(bins, ADCS_BINS - 2) == s.largest) {
    s.last = ADCS_BINS - 2;
    return true;
  }
  return false;
}

__attribute__((target("avx2"))) __m256i wide_block(const std::uint8_t* bins, std::size_t k) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bins + 32 * k));
}

// With c = b - 32768 as a signed word, b^2 = c^2 + 65536 c + 2^30: the
// multiply-add sums c^2 of word pairs, at most 2^31 (read unsigned), and c
// of word pairs against ones.
NoiseSums from_offset_sums(std::int64_t c_sum, std::int64_t c_squares) noexcept {
  NoiseSums s;
  s.sum = static_cast<std::uint32_t>(c_sum + 128 * 32768);
  s.squares = static_cast<std::uint64_t>(c_squares + 65536 * c_sum + (std::int64_t{128} << 30));
  return s;
}

// The offset sums from eight 32-bit sums and four 64-bit sums of squares.
__attribute__((target("avx2"))) NoiseSums reduced_offset_sums(__m256i sum, __m256i squares) noexcept {
  __m128i s2 = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  s2 = _mm_add_epi32(s2, _mm_shuffle_epi32(s2, _MM_SHUFFLE(1, 0, 3, 2)));
  s2 = _mm_add_epi32(s2, _mm_shuffle_epi32(s2, _MM_SHUFFLE(2, 3, 0, 1)));
  __m128i q2 = _mm_add_epi64(_mm256_castsi256_si128(squares), _mm256_extracti128_si256(squares, 1));
  q2 = _mm_add_epi64(q2, _mm_unpackhi_epi64(q2, q2));
  return from_offset_sums(_mm_cvtsi128_si32(s2), _mm_cvtsi128_si64(q2));
}

__attribute__((target("avx2"))) NoiseSums noise_sums_avx2(const std::uint8_t* bins) noexcept {
  const __m256i flip = _mm256_set1_epi16(-0x8000);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i squares[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
  __m256i sum = _mm256_setzero_si256();
  for (std::size_t k = 0; k < 8; ++k) {
    const __m256i c = _mm256_xor_si256(wide_block(bins, k), flip);
    const __m256i pairs = _mm256_madd_epi16(c, c);
    squares[0] = _mm256_add_epi64(squares[0], _mm256_cvtepu32_epi64(_mm256_castsi256_si128(pairs)));
    squares[1] = _mm256_add_epi64(squares[1], _mm256_cvtepu32_epi64(_mm256_extracti128_si256(pairs, 1)));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(c, ones));
  }
  return reduced_offset_sums(sum, _mm256_add_epi64(squares[0], squares[1]));
}

__attribute__((target("avx2"))) HistogramSummary summary_avx2(const std::uint8_t* bins, std::uint8_t* copy) noexcept {
  constexpr std::size_t PER_GROUP = GROUP_BINS / 16;
  // The noise sums first: the root the decoder takes of them then waits less.
  HistogramSummary s;
  s.noise = noise_sums_avx2(bins + 2 * NOISE_FIRST_BIN);
  __m256i group[GROUPS];
  for (std::size_t g = 0; g < GROUPS; ++g) {
    __m256i b[PER_GROUP];
    for (std::size_t j = 0; j < PER_GROUP; ++j) {
      b[j] = wide_block(bins, PER_GROUP * g + j);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy + 32 * (PER_GROUP * g + j)), b[j]);
    }
    group[g] = _mm256_max_epu16(_mm256_max_epu16(_mm256_max_epu16(b[0], b[1]), _mm256_max_epu16(b[2], b[3])),
                                _mm256_max_epu16(_mm256_max_epu16(b[4], b[5]), _mm256_max_epu16(b[6], b[7])));
  }
  // The last two bins and the zeros after them in three whole stores (a
  // memset of the zeros would be a string instruction, slow to start).
  const __m256i tail = _mm256_setr_epi32(static_cast<int>(le::u32(bins + TAIL)), 0, 0, 0, 0, 0, 0, 0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy + TAIL), tail);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy + TAIL + 32), _mm256_setzero_si256());
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy + TAIL + 64), _mm256_setzero_si256());
  const __m256i v = _mm256_max_epu16(_mm256_max_epu16(_mm256_max_epu16(group[0], group[1]), _mm256_max_epu16(group[2], group[3])), group[4]);
  const __m128i h = _mm_max_epu16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  // The largest word is the complement of the smallest complement.
  const auto largest = static_cast<std::uint16_t>(~_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_xor_si128(h, _mm_set1_epi16(-1)))));

  if (!largest_in_tail(bins, largest, s)) {
    const __m256i wanted = _mm256_set1_epi16(static_cast<std::int16_t>(s.largest));
    std::uint32_t matches[GROUPS];
    for (std::size_t g = 0; g < GROUPS; ++g) {
      matches[g] = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(group[g], wanted)));
    }
    const std::size_t g = last_group(matches);
    // Two mask bits per bin, two blocks a mask.
    std::uint64_t masks[PER_GROUP / 2];
    for (std::size_t i = 0; i < PER_GROUP / 2; ++i) {
      const auto low = static_cast<std::uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi16(wide_block(bins, PER_GROUP * g + 2 * i), wanted)));
      const auto high = static_cast<std::uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi16(wide_block(bins, PER_GROUP * g + 2 * i + 1), wanted)));
      masks[i] = low | std::uint64_t{high} << 32;
    }
    s.last = GROUP_BINS * g + last_set(masks, 2);
  }
  return s;
}

// And 64 bytes at a time with AVX-512 BW, four blocks a group: maxima and
// matches straight into mask registers, and the noise sums as above.
#define ORVANE_TARGET_ADCS512 __attribute__((target("avx2,avx512f,avx512bw")))

// The halves of a register. The zero-masked extract: gcc 12 at -O3 reports
// the undefined operand of the plain extract and cast as uninitialized.
ORVANE_TARGET_ADCS512 __m256i low256(__m512i v) noexcept { return _mm512_maskz_extracti64x4_epi64(0xFF, v, 0); }
ORVANE_TARGET_ADCS512 __m256i high256(__m512i v) noexcept { return _mm512_maskz_extracti64x4_epi64(0xFF, v, 1); }

ORVANE_TARGET_ADCS512 __m512i block512(const std::uint8_t* bins, std::size_t k) noexcept {
  return _mm512_loadu_si512(bins + 64 * k);
}

ORVANE_TARGET_ADCS512 NoiseSums noise_sums_avx512(const std::uint8_t* bins) noexcept {
  const __m512i flip = _mm512_set1_epi16(-0x8000);
  const __m512i ones = _mm512_set1_epi16(1);
  __m512i squares = _mm512_setzero_si512();
  __m512i sum = _mm512_setzero_si512();
  for (std::size_t k = 0; k < 4; ++k) {
    const __m512i c = _mm512_xor_si512(block512(bins, k), flip);
    const __m512i pairs = _mm512_madd_epi16(c, c);
    squares = _mm512_add_epi64(squares, _mm512_maskz_cvtepu32_epi64(0xFF, low256(pairs)));
    squares = _mm512_add_epi64(squares, _mm512_maskz_cvtepu32_epi64(0xFF, high256(pairs)));
    sum = _mm512_add_epi32(sum, _mm512_madd_epi16(c, ones));
  }
  return reduced_offset_sums(_mm256_add_epi32(low256(sum), high256(sum)),
                             _mm256_add_epi64(low256(squares), high256(squares)));
}

ORVANE_TARGET_ADCS512 HistogramSummary summary_avx512(const std::uint8_t* bins, std::uint8_t* copy) noexcept {
  constexpr std::size_t PER_GROUP = GROUP_BINS / 32;
  HistogramSummary s;
  s.noise = noise_sums_avx512(bins + 2 * NOISE_FIRST_BIN);  // first, as above
  __m512i group[GROUPS];
  for (std::size_t g = 0; g < GROUPS; ++g) {
    __m512i b[PER_GROUP];
    for (std::size_t j = 0; j < PER_GROUP; ++j) {
      b[j] = block512(bins, PER_GROUP * g + j);
      _mm512_storeu_si512(copy + 64 * (PER_GROUP * g + j), b[j]);
    }
    group[g] = _mm512_max_epu16(_mm512_max_epu16(b[0], b[1]), _mm512_max_epu16(b[2], b[3]));
  }
  // The last two bins and the zeros after them in two whole stores.
  _mm512_storeu_si512(copy + TAIL, _mm512_maskz_loadu_epi32(1, bins + TAIL));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(copy + TAIL + 64), _mm256_setzero_si256());
  const __m512i v = _mm512_max_epu16(_mm512_max_epu16(_mm512_max_epu16(group[0], group[1]), _mm512_max_epu16(group[2], group[3])), group[4]);
  const __m256i w = _mm256_max_epu16(low256(v), high256(v));
  const __m128i h = _mm_max_epu16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
  const auto largest = static_cast<std::uint16_t>(~_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_xor_si128(h, _mm_set1_epi16(-1)))));

  if (!largest_in_tail(bins, largest, s)) {
    const __m512i wanted = _mm512_set1_epi16(static_cast<std::int16_t>(s.largest));
    std::uint32_t matches[GROUPS];
    for (std::size_t g = 0; g < GROUPS; ++g) matches[g] = _mm512_cmpeq_epi16_mask(group[g], wanted);
    const std::size_t g = last_group(matches);
    // One mask bit per bin, two blocks a mask.
    std::uint64_t masks[PER_GROUP / 2];
    for (std::size_t i = 0; i < PER_GROUP / 2; ++i) {
      const std::uint32_t low = _mm512_cmpeq_epi16_mask(block512(bins, PER_GROUP * g + 2 * i), wanted);
      const std::uint32_t high = _mm512_cmpeq_epi16_mask(block512(bins, PER_GROUP * g + 2 * i + 1), wanted);
      masks[i] = low | std::uint64_t{high} << 32;
    }
    s.last = GROUP_BINS * g + last_set(masks, 1);
  }
  return s;
}

#endif

}  // namespace

std::vector<forms::Histogram> forms::histogram_forms() {
  std::vector<Histogram> all{{"plain", summary_plain}};
#ifdef ORVANE_ADCS_SSE2
  all.push_back({"sse2", summary_sse2});
#endif
#ifdef ORVANE_ADCS_AVX2
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) all.push_back({"avx2", summary_avx2});
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    all.push_back({"avx512", summary_avx512});
  }
#endif
  return all;
}

Result<SharedWaveform, ParserError> parse_adcp(std::span<const std::uint8_t> p, PacketOrigin origin) {
  if (p.size() < ADCP_HEADER) return err(PacketError::Kind::InvalidHeaderLength);
  if (!le::has_signature(p, "ADCP")) return err(PacketError::Kind::UnexpectedSignature);
  auto w = pool::make_for_overwrite<Waveform>();
  const std::uint16_t channel_word = le::u16(&p[32]);
  const std::uint32_t peak_word = le::u32(&p[28]);
  const std::uint32_t noise_word = le::u32(&p[20]);
  w->channel_id = channel_word & 0x3Fu;
  w->aux_index = (channel_word >> 6) & 0x1Fu;
  w->peak_position = peak_word >> 10;
  w->peak_value = peak_word & 0x3FFu;
  w->aux_value = (noise_word >> 16) & 0xFFu;
  // At most 65535 × 128 / 2304 = 3640, so the 16-bit field always holds it.
  const double noise = (static_cast<double>(noise_word & 0xFFFFu) * 128.0) / 48.0 / 48.0;
  w->noise = static_cast<std::uint16_t>(std::trunc(noise));
  w->aux_float = le::f32(&p[24]);
  w->header_u32_4 = le::u32(&p[4]);
  w->timestamp = le::u64(&p[8]);
  w->header_u16_16 = le::u16(&p[16]);
  // Every sample byte is written once: the packet's, then zeros.
  const std::size_t copied = std::min(p.size() - ADCP_HEADER, WAVEFORM_SAMPLES_SIZE);
  bytes::copy(w->samples.data(), p.data() + ADCP_HEADER, copied);
  bytes::zero(w->samples.data() + copied, WAVEFORM_SAMPLES_SIZE - copied);
  w->handle = origin.handle;
  w->receive_time = origin.receive_time;
  return SharedWaveform(std::move(w));
}

Result<SharedWaveform, ParserError> parse_adcs(std::span<const std::uint8_t> p, PacketOrigin origin) {
  if (p.size() < ADCS_HEADER) return err(PacketError::Kind::InvalidHeaderLength);
  if (!le::has_signature(p, "ADCS")) return err(PacketError::Kind::UnexpectedSignature);
  if (p.size() - ADCS_HEADER < 2 * ADCS_BINS) return err(PacketError::Kind::InvalidPayloadLength);
  const std::uint8_t* bins = p.data() + ADCS_HEADER;

  static const auto summarize = forms::histogram_forms().back().summary;
  auto w = pool::make_for_overwrite<Waveform>();
  // The bins are copied to the samples on the way, then zeros.
  const forms::HistogramSummary summary = summarize(bins, w->samples.data());
  w->peak_position = static_cast<std::uint32_t>(summary.last);
  w->peak_value = summary.largest;

  // Mean and spread of the last 128 bins in integers. With S the sum and Q
  // the sum of squares, the squared deviations from the mean, in units of
  // 1/128^2, add up to 128 (128 Q - S^2): an integer below 2^53, as is every
  // partial sum of the floating-point sum this stands for, which is therefore
  // exact and gives the same bits.
  static_assert(ADCS_BINS - NOISE_FIRST_BIN == 128);
  const NoiseSums& sums = summary.noise;
  const std::int64_t squares =
      128 * (128 * static_cast<std::int64_t>(sums.squares) - std::int64_t{sums.sum} * std::int64_t{sums.sum});
  // Scaling by a power of two is exact, so one product with 2^-21 has the bits
  // of three with 1/128. The root is below 2^17: its whole part and fraction
  // are exact, and halves round away from zero as std::round does, without
  // the library call.
  const double root = std::sqrt(static_cast<double>(squares) * 0x1p-21);
  const auto whole = static_cast<std::uint32_t>(root);
  const std::uint32_t rounded = whole + (root - whole >= 0.5 ? 1u : 0u);
  w->noise = static_cast<std::uint16_t>(std::min(rounded, 65535u));

  w->channel_id = le::u16(&p[22]);
  w->aux_index = 0;
  w->aux_value = static_cast<std::uint16_t>(
      std::min<std::uint32_t>(std::uint32_t{le::u16(&p[30])} + le::u16(&p[32]), 65535u));
  w->aux_float = le::f32(&p[42]);
  w->header_u32_4 = 0;
  w->timestamp = 0;
  w->header_u16_16 = 0;
  w->handle = origin.handle;
  w->receive_time = origin.receive_time;
  return SharedWaveform(std::move(w));
}

}  // namespace orvane::packet
