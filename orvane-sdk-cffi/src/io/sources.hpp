// Source control through the configuration: every start, stop, load and
// unload edits a copy of the stored configuration, sends it whole to the
// core and matches the running sources' handles with the configured entries.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include <orvane/runtime/error.hpp>
#include <orvane/runtime/result.hpp>
#include <orvane/sdk/sdk_config.hpp>

#include "io/source_entries.hpp"

namespace orvane::cffi {

class SdkProxy;

/// The handle of each configured source entry, and the lock that makes one
/// source-control call (copy, edit, update, store) a single step, so that
/// calls from several host threads cannot lose each other's edits.
struct SourceHandles {
  std::mutex edit;
  std::mutex mu;  ///< guards `handles`; taken before the configuration's lock
  EntryHandles handles;
};

/// What an edit decided: send the edited configuration, or nothing (the call
/// was answered from the stored state).
enum class EditOutcome { Apply, Unchanged };

using SourceEdit = std::function<Result<EditOutcome, BoxedError>(SdkConfigInner&, SourceEntries&)>;

/// Runs one source-control call under the edit lock: copies the stored
/// configuration, lets `edit` change the copy, sends it as an update, matches
/// the running handles and stores configuration and handles together. Gives
/// the entries with their handles after the update (or as stored, when the
/// edit changed nothing). On failure the stored configuration is kept.
Result<SourceEntries, BoxedError> edit_sources(SdkProxy& sdk, const SourceEdit& edit);

/// The position of the configured entry whose source has `handle`.
std::optional<std::size_t> entry_position(SdkProxy& sdk, std::uint64_t handle);

/// Changes the settings of the file entry whose source has `handle` (speed,
/// auto restart) and applies the configuration, keeping the stored handles;
/// "source handle not found" when no file entry has it.
Result<void, BoxedError> edit_file_entry(SdkProxy& sdk, std::uint64_t handle,
                                         const std::function<void(FileSourceConfig&)>& change);

}  // namespace orvane::cffi
