// Per-sensor sequence-id continuity and time deltas between a sensor's packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace orvane::packet {

/// The log text for a gap, filled with the previous and the new sequence id.
inline constexpr std::string_view SEQUENCE_GAP_MESSAGE = "Sequence id changed from {} to {}";

/// A sequence id that is not the previous one plus 1 (modulo 2^32).
struct SequenceGap {
  std::uint32_t previous = 0;
  std::uint32_t current = 0;
  friend bool operator==(const SequenceGap&, const SequenceGap&) = default;
};

/// Microseconds from `before` to `now`, clamped to 0..65535: a timestamp that
/// goes backwards gives 0 rather than a wrapped large value.
std::uint16_t clamped_time_delta(std::int64_t now, std::int64_t before) noexcept;

/// Last sequence id and timestamp per sensor handle, shared by the layouts of
/// one parser. Entries are never removed.
class SequenceTable {
 public:
  struct Entry {
    std::int64_t timestamp = 0;
    std::uint32_t sequence_id = 0;
  };

  SequenceTable() = default;
  // Copies and moves drop the remembered entry: it belongs to the source's map.
  SequenceTable(const SequenceTable& other) : entries_(other.entries_), gap_(other.gap_) {}
  SequenceTable(SequenceTable&& other) noexcept : entries_(std::move(other.entries_)), gap_(other.gap_) {
    other.last_ = nullptr;
  }
  SequenceTable& operator=(const SequenceTable& other) {
    entries_ = other.entries_;
    gap_ = other.gap_;
    last_ = nullptr;
    return *this;
  }
  SequenceTable& operator=(SequenceTable&& other) noexcept {
    entries_ = std::move(other.entries_);
    gap_ = other.gap_;
    last_ = nullptr;
    other.last_ = nullptr;
    return *this;
  }
  ~SequenceTable() = default;

  /// Records a sequence id without a timestamp (a new entry keeps timestamp 0).
  void note_sequence(std::uint64_t handle, std::uint32_t sequence_id);

  /// Records a packet's timestamp and sequence id; returns the time since the
  /// sensor's previous packet (0 for its first packet).
  std::uint16_t advance(std::uint64_t handle, std::int64_t timestamp, std::uint32_t sequence_id);

  /// The gap seen by the latest `note_sequence` or `advance`, if any; cleared
  /// by every call of either, and by this one.
  std::optional<SequenceGap> take_gap() noexcept {
    auto gap = gap_;
    gap_.reset();
    return gap;
  }

  const Entry* find(std::uint64_t handle) const;
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  Entry& touch(std::uint64_t handle, std::uint32_t sequence_id, bool& is_new);

  std::unordered_map<std::uint64_t, Entry> entries_;
  std::optional<SequenceGap> gap_;
  // The entry of the latest handle: a sensor's packets come in runs, and
  // entries are never removed, so the pointer stays valid.
  std::uint64_t last_handle_ = 0;
  Entry* last_ = nullptr;
};

/// The gap between a stored and a new sequence id, if they are not consecutive.
inline std::optional<SequenceGap> sequence_gap(std::uint32_t previous, std::uint32_t current) noexcept {
  if (static_cast<std::uint32_t>(previous + 1u) == current) return std::nullopt;
  return SequenceGap{previous, current};
}

}  // namespace orvane::packet
