#include <orvane/packet/hrad.hpp>

#include <lz4.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "decode_forms.hpp"
#include "le.hpp"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define ORVANE_HRAD_AVX2 1
#include <immintrin.h>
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

void RawPointSet::open(std::size_t size) {
  // A discarded set's storage is reused; an emitted one was moved out.
  points_.clear();
  points_.resize(size);
  filled_.assign(size, 0);
  filled_count_ = 0;
}

std::vector<RawPoint> RawPointSet::take() noexcept {
  filled_count_ = 0;
  std::fill(filled_.begin(), filled_.end(), std::uint8_t{0});
  return std::move(points_);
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

// Which trailer byte each of `n` consecutive slots takes. The map entries
// of a run lie side by side unless the channel numbers wrap; read so, the
// loop has no data-dependent branch and the compiler vectorizes it.
void transmitter_indices(std::uint8_t* t, std::size_t first, std::size_t n, std::size_t map_offset,
                         const std::uint16_t* map, std::size_t map_size) noexcept {
  const std::size_t c0 = first + map_offset;
  if (c0 + n <= 0x10000u && c0 + n <= map_size) {
    const std::uint16_t* m = map + c0;
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<std::uint8_t>(m[i] < TRANSMITTERS ? m[i] : 0);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = (c0 + i) & 0xFFFFu;
    t[i] = static_cast<std::uint8_t>(c < map_size && map[c] < TRANSMITTERS ? map[c] : 0);
  }
}

// Records of a run of slots that no packet has filled since the set was
// opened: they hold zeros, so each record is written whole, with the zeros
// its untouched fields would have kept.
void fresh_records_plain(RawPoint* out, const std::uint8_t* src, std::size_t n, std::size_t first_slot,
                         std::int32_t raw_x, std::uint16_t base, const std::uint8_t* t,
                         const std::uint8_t* transmitters) noexcept {
  const std::uint64_t position = static_cast<std::uint32_t>(raw_x);  // raw_z 0
  auto* dst = reinterpret_cast<unsigned char*>(out);
  for (std::size_t i = 0; i < n; ++i, src += HRAD_POINT_SIZE, dst += sizeof(RawPoint)) {
    // Range and intensity are the point's first six bytes; relative_timestamp 0.
    const std::uint64_t measure = le::u64(src) & 0xFFFF'FFFF'FFFFull;
    const std::uint64_t tags = std::uint64_t{static_cast<std::uint16_t>(base | KIND_FLAGS[src[7]])} |
                               (std::uint64_t{static_cast<std::uint16_t>(first_slot + i)} << 16) |
                               (std::uint64_t{transmitters ? transmitters[t[i]] : std::uint8_t{0}} << 32);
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
                                                        std::uint16_t base, const std::uint8_t* t,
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
    // Each index looked up in the table whose range holds it; out of a
    // table's range (below it, wrapping, or above) the index is 0x80 or more.
    std::uint32_t four;
    std::memcpy(&four, t + i, 4);
    const __m256i t0 = _mm256_set1_epi32(static_cast<std::int32_t>(four));
    const __m256i t1 = _mm256_sub_epi8(t0, sixteen);
    const __m256i t2 = _mm256_sub_epi8(t1, sixteen);
    const __m256i values =
        _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(tx_table[0], _mm256_adds_epu8(t0, to_index)),
                                        _mm256_shuffle_epi8(tx_table[1], _mm256_adds_epu8(t1, to_index))),
                        _mm256_shuffle_epi8(tx_table[2], _mm256_adds_epu8(t2, to_index)));
    const __m256i txs = _mm256_shuffle_epi8(values, tx_place);
    const __m256i tags = _mm256_or_si256(_mm256_or_si256(flags, base_flags), _mm256_or_si256(slot, txs));
    slot = _mm256_add_epi16(slot, slot_step);
    const __m256i a = _mm256_unpacklo_epi64(position, measure);  // P m0 | P m2
    const __m256i b = _mm256_unpacklo_epi64(tags, position);     // t0 P | t2 P
    const __m256i c = _mm256_unpackhi_epi64(measure, tags);      // m1 t1 | m3 t3
    _mm256_storeu_si256(dst, _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(c, a, 0x30));
    _mm256_storeu_si256(dst + 2, _mm256_permute2x128_si256(b, c, 0x31));
  }
  if (i < n) fresh_records_plain(out + i, src, n - i, first_slot + i, raw_x, base, t + i, transmitters);
}

#endif

// A run of untouched slots, in chunks: each chunk's transmitter indices first
// (their map entries read in one vectorized pass), then its records.
void fill_fresh(RawPoint* slots, std::size_t first, std::size_t n, const std::uint8_t* src, std::int32_t raw_x,
                std::uint16_t base, std::size_t map_offset, const std::uint16_t* map, std::size_t map_size,
                const std::uint8_t* transmitters) noexcept {
  static const auto records = forms::hrad_fresh_forms().back().records;
  constexpr std::size_t CHUNK = 256;
  std::uint8_t t[CHUNK];
  for (std::size_t done = 0; done < n; done += CHUNK) {
    const std::size_t count = std::min(CHUNK, n - done);
    if (transmitters) transmitter_indices(t, first + done, count, map_offset, map, map_size);
    records(slots + first + done, src + HRAD_POINT_SIZE * done, count, first + done, raw_x, base, t, transmitters);
  }
}

}  // namespace

std::vector<forms::HradFresh> forms::hrad_fresh_forms() {
  std::vector<HradFresh> all{{"plain", fresh_records_plain}};
#ifdef ORVANE_HRAD_AVX2
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) all.push_back({"avx2", fresh_records_avx2});
#endif
  return all;
}

std::size_t fill_raw_points(const HradView& view, RawPointSet& set, const std::vector<std::uint16_t>* map,
                            std::optional<std::uint16_t> time_delta) {
  bool column = false;
  const std::uint16_t base = hrad_base_flags(view, column);
  // (e × 180) >> 12 with e below 2^24 stays below 2^32.
  const std::int32_t raw_x = static_cast<std::int32_t>((view.encoder * 180u) >> 12);
  const std::size_t first = view.first_channel;
  const std::size_t n = view.point_count;
  const std::size_t end = first + n;  // at most 2 × 65535
  if (end > set.points_.size()) {
    set.points_.resize(end);
    set.filled_.resize(end, 0);
  }
  const std::size_t size = set.points_.size();
  const bool has_trailer = !view.trailer.empty();
  const std::uint8_t* transmitters = has_trailer ? view.trailer.data() + 4 : nullptr;
  const std::size_t map_offset = column ? COLUMN_CHANNELS : 0;

  // Everything the loop reads is held in locals: its byte stores (the filled
  // marks) may alias any memory, and would otherwise force the map's bounds,
  // the slot arrays and the count to be reloaded on every point.
  const std::uint16_t* map_data = map ? map->data() : nullptr;
  const std::size_t map_size = map ? map->size() : 0;
  RawPoint* slots = set.points_.data();
  std::uint8_t* filled = set.filled_.data();
  std::size_t filled_count = set.filled_count_;
  const std::uint8_t* src = view.points.data();

  std::uint8_t any_filled = 0;
  for (std::size_t slot = first; slot < end; ++slot) any_filled |= filled[slot];
  if (any_filled == 0) {
    fill_fresh(slots, first, n, src, raw_x, base, map_offset, map_data, map_size, transmitters);
    if (n > 0) std::memset(filled + first, 1, n);
    filled_count += n;
  } else {
    for (std::size_t slot = first; slot < end; ++slot, src += HRAD_POINT_SIZE) {
      RawPoint& point = slots[slot];
      point.raw_x = raw_x;
      point.range = le::u32(src);
      point.intensity = le::u16(src + 4);
      point.flags = static_cast<std::uint16_t>(base | KIND_FLAGS[src[7]]);
      point.channel_id = static_cast<std::uint16_t>(slot);
      if (has_trailer) point.tx_value = transmitter_of(slot, map_offset, map_data, map_size, transmitters);
      // raw_z, relative_timestamp and, without a trailer, tx_value keep the slot's values.
      filled_count += filled[slot] ^ 1u;
      filled[slot] = 1;
    }
  }
  set.filled_count_ = filled_count;
  // An empty packet may name a channel past the last slot: its delta has no slot.
  if (first < size) set.points_[first].relative_timestamp = time_delta.value_or(0);
  return n;
}

HradAssembler::HradAssembler() : buffer_(HLZ4_BUFFER_SIZE, 0) {}

Result<std::optional<SharedRawPoints>, ParserError> HradAssembler::push(std::span<const std::uint8_t> payload,
                                                                        PacketOrigin origin,
                                                                        const hrad::Config* settings) {
  gap_.reset();
  discarded_.reset();
  if (payload.size() <= 5) return err(PacketError::Kind::InvalidHeaderLength);
  std::span<const std::uint8_t> content = payload;
  if (le::has_signature(payload, "HLZ4")) {
    auto decompressed = decompress_hlz4(payload, buffer_);
    if (!decompressed) return err(std::move(decompressed).error());
    content = decompressed.value();
  }
  auto parsed = parse_hrad(content);
  if (!parsed) return err(std::move(parsed).error());
  const HradView& view = parsed.value();

  const std::size_t set_size =
      settings && settings->intensity_mode == zenth::IntensityMode::AmbientX3 ? 3 * COLUMN_CHANNELS
                                                                              : COLUMN_CHANNELS;
  const std::vector<std::uint16_t>* map =
      settings && settings->rx_to_tx_map ? &*settings->rx_to_tx_map : nullptr;

  auto [it, inserted] = sets_.try_emplace(origin.handle);
  OpenSet& open = it->second;
  if (inserted) {
    open.set.open(set_size);
    open.opened_for = set_size;
    open.timestamp = view.timestamp;
    open.receive_time = origin.receive_time;
    open.opening_sequence_id = view.sequence_id;
    open.last_sequence_id = view.sequence_id;
    fill_raw_points(view, open.set, map, std::nullopt);
    return std::optional<SharedRawPoints>{};
  }

  gap_ = sequence_gap(open.last_sequence_id, view.sequence_id);
  open.last_sequence_id = view.sequence_id;

  // Any other timestamp starts a new set, even one whose clamped delta is 0.
  if (view.timestamp == open.timestamp) {
    fill_raw_points(view, open.set, map, std::uint16_t{0});
    return std::optional<SharedRawPoints>{};
  }

  // A set opened under another intensity mode has the wrong size: discarded.
  SharedRawPoints emitted;
  if (open.set.complete() && open.opened_for == set_size) {
    auto batch = std::make_shared<RawPoints>();
    batch->points = open.set.take();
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
  open.set.open(set_size);
  open.opened_for = set_size;
  open.timestamp = view.timestamp;
  open.receive_time = origin.receive_time;
  open.opening_sequence_id = view.sequence_id;
  fill_raw_points(view, open.set, map, delta);
  if (!emitted) return err(ParserError::missing_packet());
  return std::optional<SharedRawPoints>(std::move(emitted));
}

}  // namespace orvane::packet
