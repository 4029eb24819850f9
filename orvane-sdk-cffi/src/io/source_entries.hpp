// The configured source entries of the C interface together with the handle
// of each entry's running source, and how a fresh list of running handles is
// matched to them.
//
// The source manager restarts every network source under a new handle at each
// update, keeps a running file source whose path is still configured, and
// starts every other entry anew, in list order, each new source taking a
// larger handle than all before it. So after an update each file entry keeps
// its handle while that handle still runs, and the new handles, ascending, go
// to the remaining entries in list order. Keeping the handle with its entry
// (rather than a second list matched by position) keeps both right when
// networking started before a pcap was loaded, or when an ended replay is
// started again by a later update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <orvane/source_manager/source_config.hpp>

namespace orvane::cffi {

/// One handle slot per configured entry, in list order; empty while unknown.
using EntryHandles = std::vector<std::optional<std::uint64_t>>;

/// The first file entry of `sources` with exactly this path.
std::optional<std::size_t> find_file(const std::vector<SourceConfig>& sources, std::string_view path);

/// The source list and its handle slots, edited together.
struct SourceEntries {
  std::vector<SourceConfig> sources;
  EntryHandles handles;

  /// Removes every network entry; file entries keep their order and handles.
  void remove_network();
  /// Removes every file entry.
  void remove_files();
  /// Appends an entry without a handle.
  void append(SourceConfig entry);
  /// Removes the entry at `index` (which must be valid).
  void remove_at(std::size_t index);
  /// The first file entry with exactly this path.
  std::optional<std::size_t> find_file(std::string_view path) const;
  /// The first entry whose running source has this handle.
  std::optional<std::size_t> find_handle(std::uint64_t handle) const;
};

/// The handle of each entry after an update, given the handles the entries
/// had before it and the ascending handles that run now; nothing when the
/// running sources cannot be the configured ones (a count that disagrees).
std::optional<EntryHandles> match_handles(const std::vector<SourceConfig>& sources, const EntryHandles& previous,
                                          const std::vector<std::uint64_t>& running);

}  // namespace orvane::cffi
