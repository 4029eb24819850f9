/*
 * Turns captured frames into packets and rebuilds datagrams that were split into IPv4 fragments.
 * Frames that are not decodable IPv4 pass through whole, and unfragmented ones yield a packet at
 * once. Fragments collect in the Reassembly table until their byte ranges close up; until then, or
 * when a datagram is dropped, build_into gives neither packet nor error. Age is judged by capture
 * timestamps, while eviction from a full table follows the order in which datagrams last received
 * a fragment.
 */
#include "orvane/source/pcap/builder.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "frame.hpp"
#include "orvane/logging/log.hpp"
#include "orvane/source/pcap/format.hpp"

namespace orvane {

namespace {

constexpr std::size_t MAX_DATAGRAM = 65535;
constexpr std::size_t UDP_HEADER_SIZE = 8;
constexpr const char* LOG_TARGET = "source::pcap";

// Fragments belong together only if all four fields match.
struct DatagramKey {
  std::uint32_t source;
  std::uint32_t destination;
  std::uint16_t identification;
  std::uint8_t protocol;
  bool operator==(const DatagramKey&) const = default;
};

// One datagram being rebuilt: its bytes at their fragment offsets and the
// byte ranges already present, so completion does not depend on order.
struct Datagram {
  DatagramKey key;
  // Taken from the first fragment to arrive and never refreshed: the timeout counts from it, and
  // the finished packet carries it.
  std::int64_t timestamp;
  // The table's clock at the latest fragment; the smallest value is evicted first.
  std::uint64_t touched;
  std::unique_ptr<std::uint8_t[]> buffer;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> covered;  // sorted, disjoint, not adjacent
  // Meaningful only once end_known is set.
  std::uint32_t end = 0;
  bool end_known = false;

  // Adds [begin, stop) and merges whatever it overlaps or touches, so duplicates change nothing.
  // With {0,8} and {16,24} present, cover(8,16) finds {0,8} first, widens to 0 and then to 24, and
  // leaves the single range {0,24}.
  void cover(std::uint32_t begin, std::uint32_t stop) {
    if (begin == stop) return;
    auto it = std::lower_bound(covered.begin(), covered.end(), begin,
                               [](const auto& range, std::uint32_t value) { return range.second < value; });
    // `it` is the first range that ends at or after `begin`: merge every range touching [begin, stop).
    auto last = it;
    while (last != covered.end() && last->first <= stop) {
      begin = std::min(begin, last->first);
      stop = std::max(stop, last->second);
      ++last;
    }
    it = covered.erase(it, last);
    covered.insert(it, {begin, stop});
  }

  std::uint32_t highest() const noexcept { return covered.empty() ? 0 : covered.back().second; }

  // Touching ranges are always merged, so a gap shows up as a second range or as a first one that
  // does not start at 0.
  bool complete() const noexcept {
    return end_known && covered.size() == 1 && covered.front().first == 0 && covered.front().second == end;
  }
};

std::uint64_t distance(std::int64_t a, std::int64_t b) noexcept {
  // Subtracting as unsigned keeps timestamps of opposite sign and large size from overflowing the
  // signed type.
  return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
               : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace

struct PcapPacketBuilder::Reassembly {
  std::vector<Datagram> datagrams;
  // Buffers of finished or dropped datagrams, each large enough for any datagram, kept for reuse
  // by create.
  std::vector<std::unique_ptr<std::uint8_t[]>> spare;
  std::uint64_t clock = 0;

  Datagram* find(const DatagramKey& key) {
    for (auto& d : datagrams)
      if (d.key == key) return &d;
    return nullptr;
  }

  void drop(Datagram* d, const char* why) {
    ORVANE_DEBUG(LOG_TARGET, std::string("Dropped an IPv4 datagram from ") + ipv4_text(d->key.source) +
                                 " with identification " + std::to_string(d->key.identification) + ": " + why);
    remove(d);
  }

  // Fills the gap with the last entry instead of shifting the rest, so order is not kept, and
  // pointers to the removed and the last entry must not be used afterwards.
  void remove(Datagram* d) {
    spare.push_back(std::move(d->buffer));
    const auto index = static_cast<std::size_t>(d - datagrams.data());
    if (index + 1 != datagrams.size()) datagrams[index] = std::move(datagrams.back());
    datagrams.pop_back();
  }

  Datagram& create(const DatagramKey& key, std::int64_t timestamp, const FragmentLimits& limits) {
    // Runs backwards because drop moves the last entry into the freed slot: that entry has already
    // been checked, so none is skipped.
    for (std::size_t i = datagrams.size(); i-- > 0;) {
      if (distance(timestamp, datagrams[i].timestamp) > static_cast<std::uint64_t>(limits.timeout_us))
        drop(&datagrams[i], "incomplete when its time ran out");
    }
    // At least one place, even for a limit of 0: otherwise the loop would look for the oldest
    // entry in an empty table.
    const std::size_t room = std::max<std::size_t>(limits.max_datagrams, 1);
    while (datagrams.size() >= room) {
      auto oldest = std::min_element(datagrams.begin(), datagrams.end(),
                                     [](const Datagram& a, const Datagram& b) { return a.touched < b.touched; });
      drop(&*oldest, "incomplete when the reassembly table was full");
    }
    Datagram d{key, timestamp, 0, nullptr, {}, 0, false};
    if (!spare.empty()) {
      d.buffer = std::move(spare.back());
      spare.pop_back();
    } else {
      // Left uninitialized: bytes are read only after complete() has shown that fragments wrote
      // all of them.
      d.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(MAX_DATAGRAM + 1);
    }
    // May reallocate the vector, so Datagram pointers obtained earlier are invalid after create.
    datagrams.push_back(std::move(d));
    return datagrams.back();
  }
};

PcapPacketBuilder::PcapPacketBuilder(std::uint64_t source_index, FragmentLimits limits)
    : source_index_(source_index), limits_(limits), reassembly_(std::make_unique<Reassembly>()) {}
// A moved-from builder has no table; pending_datagrams then reports 0 and build_into makes a new
// one when a fragment arrives.
PcapPacketBuilder::PcapPacketBuilder(PcapPacketBuilder&&) noexcept = default;
PcapPacketBuilder& PcapPacketBuilder::operator=(PcapPacketBuilder&&) noexcept = default;
PcapPacketBuilder::~PcapPacketBuilder() = default;

std::size_t PcapPacketBuilder::pending_datagrams() const noexcept {
  return reassembly_ ? reassembly_->datagrams.size() : 0;
}

Result<std::optional<Packet>, FileReaderError> PcapPacketBuilder::build(std::int64_t timestamp,
                                                                       std::span<const std::uint8_t> frame) {
  std::optional<Packet> packet;
  if (auto error = build_into(timestamp, frame, packet)) return err(std::move(*error));
  return packet;
}

std::optional<FileReaderError> PcapPacketBuilder::build_into(std::int64_t timestamp,
                                                            std::span<const std::uint8_t> frame,
                                                            std::optional<Packet>& out) {
  out.reset();
  const std::uint64_t base = pcap::replay_source_id(source_index_, 0);
  const std::optional<pcap::FrameView> view =
      frame.size() < pcap::ETHERNET_HEADER_SIZE ? std::nullopt : pcap::decode_frame(frame);
  if (!view || !view->ipv4) {
    out.emplace(Packet::make(frame, {}, base, timestamp));
    return std::nullopt;
  }

  // The sender's address goes into the low 32 bits of the id.
  const std::uint64_t source_id = base | view->source;
  if (!view->is_fragment()) {
    const std::size_t p = view->payload.size();
    out.emplace(Packet::make(view->payload, frame.first(frame.size() - p), source_id, timestamp));
    return std::nullopt;
  }

  // Unreachable through decode_frame, which refuses such headers; kept so the
  // builder never trusts the decoder with its own arithmetic.
  if (view->total_length < view->header_length) {
    return FileReaderError::frame_read(FrameLengthError(view->header_length, view->total_length,
                                                        FrameLengthError::LengthSource::Ipv4TotalLength,
                                                        FrameLengthError::Layer::Ipv4Packet, 0));
  }

  if (!reassembly_) reassembly_ = std::make_unique<Reassembly>();
  Reassembly& table = *reassembly_;
  const DatagramKey key{view->source, view->destination, view->identification, view->protocol};
  // The header counts offsets in units of 8 bytes: an offset of 185 means byte 1480.
  const std::uint32_t begin = std::uint32_t{view->fragment_offset} * 8;
  const auto length = static_cast<std::uint32_t>(view->payload.size());
  const std::uint32_t stop = begin + length;  // at most 8191 * 8 + 65535, no wrap

  Datagram* d = table.find(key);
  // The same key after the timeout is taken as a new datagram that reuses the identification, so
  // old bytes do not mix with new ones.
  if (d && distance(timestamp, d->timestamp) > static_cast<std::uint64_t>(limits_.timeout_us)) {
    table.drop(d, "incomplete when its time ran out");
    d = nullptr;
  }
  // Checked before create, so an oversized fragment neither takes a place in the table nor writes
  // past the buffer.
  if (stop > MAX_DATAGRAM) {
    if (d) table.drop(d, "a fragment ends beyond 65,535 bytes");
    return std::nullopt;
  }
  if (!d) d = &table.create(key, timestamp, limits_);
  d->touched = ++table.clock;

  if (!view->more_fragments) {
    // The final fragment fixes the total length. If it ends at 3000, an earlier final one ending
    // at 2900 or stored bytes reaching 3200 contradict it, and the whole datagram goes.
    if ((d->end_known && d->end != stop) || d->highest() > stop) {
      table.drop(d, "its final fragment disagrees with the others");
      return std::nullopt;
    }
    d->end = stop;
    d->end_known = true;
  } else if (d->end_known && stop > d->end) {
    table.drop(d, "a fragment ends beyond the final fragment");
    return std::nullopt;
  }
  // Where fragments overlap, the bytes of the later arrival stay.
  if (length > 0) std::memcpy(d->buffer.get() + begin, view->payload.data(), length);
  d->cover(begin, stop);
  if (!d->complete()) return std::nullopt;

  // Keeps the subtraction below from wrapping; exactly 8 bytes give a packet with an empty
  // payload.
  if (d->end < UDP_HEADER_SIZE) {
    table.drop(d, "shorter than a UDP header");
    return std::nullopt;
  }
  // Packet::make copies the bytes, so the buffer can go back to the spares right after. The UDP
  // header is left out and the packet's header stays empty.
  out.emplace(Packet::make(
      std::span<const std::uint8_t>(d->buffer.get() + UDP_HEADER_SIZE, d->end - UDP_HEADER_SIZE), {}, source_id,
      d->timestamp));
  table.remove(d);
  return std::nullopt;
}

}  // namespace orvane
