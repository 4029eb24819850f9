/*
 * Keeps a source list and its handle slots aligned by index, so each edit changes both at the same
 * position. Bulk removals share one filter, a new entry starts with an empty slot, and
 * match_handles works out the slots after an update. The removals index both lists by source
 * position, so the lists must be equally long beforehand.
 */
#include "io/source_entries.hpp"

#include <algorithm>

namespace orvane::cffi {

namespace {
// Closes the gaps in place: with a network entry and files A and B under handles 4, 5 and 6,
// dropping the network entry leaves A, B and 5, 6.
template <class Keep>
void retain(SourceEntries& e, Keep keep) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < e.sources.size(); ++i) {
    if (!keep(e.sources[i])) continue;
    if (out != i) {
      e.sources[out] = std::move(e.sources[i]);
      e.handles[out] = e.handles[i];
    }
    ++out;
  }
  e.sources.erase(e.sources.begin() + static_cast<std::ptrdiff_t>(out), e.sources.end());
  e.handles.resize(out);
}
}  // namespace

void SourceEntries::remove_network() {
  retain(*this, [](const SourceConfig& s) { return !s.is_network(); });
}

void SourceEntries::remove_files() {
  retain(*this, [](const SourceConfig& s) { return !s.is_file(); });
}

void SourceEntries::append(SourceConfig entry) {
  sources.push_back(std::move(entry));
  handles.emplace_back();
}

void SourceEntries::remove_at(std::size_t index) {
  sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(index));
  handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(index));
}

std::optional<std::size_t> find_file(const std::vector<SourceConfig>& sources, std::string_view path) {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (const auto* f = sources[i].file(); f != nullptr && f->path == path) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> SourceEntries::find_file(std::string_view path) const {
  return cffi::find_file(sources, path);
}

std::optional<std::size_t> SourceEntries::find_handle(std::uint64_t handle) const {
  for (std::size_t i = 0; i < handles.size(); ++i) {
    // An empty slot equals no number, not even 0.
    if (handles[i] == handle) return i;
  }
  return std::nullopt;
}

std::optional<EntryHandles> match_handles(const std::vector<SourceConfig>& sources, const EntryHandles& previous,
                                          const std::vector<std::uint64_t>& running) {
  if (running.size() != sources.size()) return std::nullopt;
  const auto is_running = [&](std::uint64_t h) { return std::binary_search(running.begin(), running.end(), h); };
  EntryHandles result(sources.size());
  std::vector<std::uint64_t> kept;
  // With three file entries, previous handles 5, none, 7 and running 5, 8, 9, the first keeps 5,
  // and the others take 8 and 9.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto before = i < previous.size() ? previous[i] : std::nullopt;
    if (sources[i].is_file() && before && is_running(*before) &&
        std::find(kept.begin(), kept.end(), *before) == kept.end()) {
      result[i] = before;
      kept.push_back(*before);
    }
  }
  // `running` is ascending, and so are the new handles, in list order.
  auto next = running.begin();
  for (auto& slot : result) {
    if (slot) continue;
    while (next != running.end() && std::find(kept.begin(), kept.end(), *next) != kept.end()) ++next;
    // The counts agree, so this takes a repeated handle, such as running 5, 5 with 5 already kept.
    if (next == running.end()) return std::nullopt;
    slot = *next++;
  }
  return result;
}

}  // namespace orvane::cffi
