/*
 * Remembers the last sequence id and timestamp per handle, and reports sequence gaps and time
 * steps against them. Both updating calls go through one lookup, which also sets the gap; the time
 * step is then measured before the new timestamp replaces the old.
 */
#include <orvane/packet/sequence.hpp>

namespace orvane::packet {

std::uint16_t clamped_time_delta(std::int64_t now, std::int64_t before) noexcept {
  if (now <= before) return 0;
  // The unsigned difference is exact once now > before, even across the full range.
  const std::uint64_t d = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(before);
  return d > 65535u ? std::uint16_t{65535} : static_cast<std::uint16_t>(d);
}

SequenceTable::Entry& SequenceTable::touch(std::uint64_t handle, std::uint32_t sequence_id, bool& is_new) {
  gap_.reset();
  Entry* entry = last_;
  is_new = false;
  // Repeated packets of one handle skip the map. The cached pointer is renewed after each
  // insertion here.
  if (!entry || last_handle_ != handle) {
    auto [it, inserted] = entries_.try_emplace(handle);
    is_new = inserted;
    entry = &it->second;
    last_handle_ = handle;
    last_ = entry;
  }
  // Compare before the id is overwritten; a new handle has no gap.
  if (!is_new) gap_ = sequence_gap(entry->sequence_id, sequence_id);
  entry->sequence_id = sequence_id;
  return *entry;
}

void SequenceTable::note_sequence(std::uint64_t handle, std::uint32_t sequence_id) {
  bool is_new = false;
  touch(handle, sequence_id, is_new);
}

std::uint16_t SequenceTable::advance(std::uint64_t handle, std::int64_t timestamp, std::uint32_t sequence_id) {
  bool is_new = false;
  Entry& entry = touch(handle, sequence_id, is_new);
  const std::uint16_t delta = is_new ? std::uint16_t{0} : clamped_time_delta(timestamp, entry.timestamp);
  // Stored even when time runs backwards: 100, 90, 95 give steps 0, 0, 5.
  entry.timestamp = timestamp;
  return delta;
}

const SequenceTable::Entry* SequenceTable::find(std::uint64_t handle) const {
  auto it = entries_.find(handle);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace orvane::packet
