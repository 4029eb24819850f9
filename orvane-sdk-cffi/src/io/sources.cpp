// The source-control exports: network reception and pcap replay, each an
// edit of the configuration sent whole to the core.
#include "io/sources.hpp"

#include <velorin.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include <orvane/source/file/file_source.hpp>

#include "io/io_exports.hpp"

namespace orvane::cffi {

namespace {

constexpr double kNetworkTimeout = 5.0;
constexpr double kNeverTimeOut = -1.0;

void set_timeout(SdkConfigInner& c, double seconds) {
  if (!c.sensor) c.sensor.emplace();
  c.sensor->timeout = seconds;
}

/// Replaces the network entry (there is at most one) by `entry`, at the end.
Result<std::int32_t, BoxedError> start_networking(SdkProxy& sdk, NetworkSourceConfig entry) {
  auto done = edit_sources(sdk, [&](SdkConfigInner& c, SourceEntries& e) -> Result<EditOutcome, BoxedError> {
    e.remove_network();
    e.append(std::move(entry));
    set_timeout(c, kNetworkTimeout);
    return EditOutcome::Apply;
  });
  if (!done.ok()) return err(std::move(done).error());
  return ORVANE_SUCCESS;
}

/// The text of `config` in which every file entry starts paused: a replay
/// this update starts cannot play, nor end, before its handle is known and
/// its subscribers are wired.
std::string text_holding_new_replays(SdkConfig config) {
  if (config.sdk.source) {
    for (auto& entry : *config.sdk.source) {
      if (auto* file = entry.file()) file->start_paused = true;
    }
  }
  return serialize_config(config);
}

/// Lets the replays held by an update go, unless their entry asks to start paused.
Result<void, BoxedError> release_held_replays(SdkProxy& sdk, const std::vector<SourceConfig>& sources,
                                              const EntryHandles& before, const EntryHandles& after) {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto* file = sources[i].file();
    if (file == nullptr || file->start_paused || !after[i]) continue;
    if (std::find(before.begin(), before.end(), after[i]) != before.end()) continue;  // it ran before
    auto source = sdk.send(sdk::command::GetSourceByHandle{*after[i]});
    if (!source.ok()) return err(std::move(source).error());
    const Address<FileSource>* address = source->file();
    if (address == nullptr) continue;
    // A replay that has been stopped meanwhile has nothing left to play.
    (void)address->blocking_do_send(source::command::Resume{});
  }
  return {};
}

/// Opens the capture once on the caller's behalf, before the core does: a
/// file system that does not answer then holds up this call alone (until the
/// library is deinitialized), not the core and every export waiting for it.
/// What the open finds is left to the core to report. A capture already
/// loaded is not opened: the core leaves its source as it is.
Result<void, BoxedError> wait_until_capture_answers(SdkProxy& sdk, const std::string& path) {
  // Before anything waits: a library thread would wait for itself.
  if (auto refused = refuse_on_library_thread(); !refused.ok()) return err(std::move(refused).error());
  {
    auto config = sdk.config.lock();
    if (config->sdk.source && find_file(*config->sdk.source, path)) return {};
  }
  JoinHandle<bool> opening;
  try {
    opening = sdk.runtime->spawn_abandonable([path] {
      FileSourceConfig config;
      config.path = path;
      (void)FileSource::make(std::move(config));
      return true;
    });
  } catch (const std::system_error&) {
    return {};  // no thread for it: the core's own open meets the same refusal
  }
  const auto stop = sdk.runtime->stop_signal();
  if (!sdk.runtime->block_on(join_unless_stopped(opening, *stop)).has_value()) {
    return err(text_error("the library was deinitialized while the capture was opening: " + path));
  }
  return {};
}

}  // namespace

Result<SourceEntries, BoxedError> edit_sources(SdkProxy& sdk, const SourceEdit& edit) {
  // Before the lock: a host thread holding it waits for the library, maybe
  // for this very thread.
  if (auto refused = refuse_on_library_thread(); !refused.ok()) return err(std::move(refused).error());
  std::lock_guard edit_lock(sdk.source_handles.edit);
  SdkConfig copy = *sdk.config.lock();
  SourceEntries entries;
  entries.sources = copy.sdk.source.value_or(std::vector<SourceConfig>{});
  {
    std::lock_guard lock(sdk.source_handles.mu);
    entries.handles = sdk.source_handles.handles;
  }
  entries.handles.resize(entries.sources.size());

  auto outcome = edit(copy.sdk, entries);
  if (!outcome.ok()) return err(std::move(outcome).error());
  if (*outcome == EditOutcome::Unchanged) return entries;
  copy.sdk.source = entries.sources;

  if (auto updated = sdk.send(sdk::command::Update{text_holding_new_replays(copy)}); !updated.ok()) {
    return err(std::move(updated).error());
  }
  auto running = sdk.send(sdk::command::GetSourceHandles{});
  if (!running.ok()) return err(std::move(running).error());

  auto matched = match_handles(entries.sources, entries.handles, *running);
  {
    std::lock_guard lock(sdk.source_handles.mu);
    if (!matched) {
      // The stored entries keep only handles that still run.
      for (auto& h : sdk.source_handles.handles) {
        if (h && !std::binary_search(running->begin(), running->end(), *h)) h.reset();
      }
      return err(text_error("source count reported by sdk does not agree with the sources in sdk config"));
    }
    sdk.source_handles.handles = *matched;
    *sdk.config.lock() = std::move(copy);
  }
  auto released = release_held_replays(sdk, entries.sources, entries.handles, *matched);
  entries.handles = std::move(*matched);
  if (!released.ok()) return err(std::move(released).error());
  return entries;
}

std::optional<std::size_t> entry_position(SdkProxy& sdk, std::uint64_t handle) {
  std::lock_guard lock(sdk.source_handles.mu);
  const auto& handles = sdk.source_handles.handles;
  const auto it = std::find(handles.begin(), handles.end(), std::optional<std::uint64_t>{handle});
  if (it == handles.end()) return std::nullopt;
  return static_cast<std::size_t>(it - handles.begin());
}

Result<void, BoxedError> edit_file_entry(SdkProxy& sdk, std::uint64_t handle,
                                         const std::function<void(FileSourceConfig&)>& change) {
  if (auto refused = refuse_on_library_thread(); !refused.ok()) return err(std::move(refused).error());
  std::lock_guard edit_lock(sdk.source_handles.edit);
  SdkConfig copy = *sdk.config.lock();
  const auto index = entry_position(sdk, handle);
  FileSourceConfig* file = nullptr;
  if (index && copy.sdk.source && *index < copy.sdk.source->size()) file = (*copy.sdk.source)[*index].file();
  if (file == nullptr) return err(text_error("source handle not found"));
  change(*file);
  if (auto updated = sdk.send(sdk::command::Update{serialize_config(copy)}); !updated.ok()) {
    return err(std::move(updated).error());
  }
  // The handles stay as they were: a settings change adds or removes no
  // entry, and a source it starts again under a new handle (a replay that
  // had ended) stays reachable for the settings and the unload by the old.
  *sdk.config.lock() = std::move(copy);
  return {};
}

}  // namespace orvane::cffi

using namespace orvane;
using namespace orvane::cffi;

extern "C" {

std::int32_t OrvaneStartNetworking(void) {
  return run_export<std::int32_t>("OrvaneStartNetworking", ORVANE_ERROR_COMMUNICATION, {},
                    [&](SdkProxy& sdk) { return start_networking(sdk, NetworkSourceConfig{}); });
}

std::int32_t OrvaneStartNetworkingOnPort(std::uint16_t port) {
  return run_export<std::int32_t>("OrvaneStartNetworkingOnPort", ORVANE_ERROR_COMMUNICATION, {}, [&](SdkProxy& sdk) {
    NetworkSourceConfig entry;
    entry.port = port;
    return start_networking(sdk, std::move(entry));
  });
}

std::int32_t OrvaneStartNetworkingUnicast(const char* ip, std::uint16_t port) {
  return run_export<std::int32_t>("OrvaneStartNetworkingUnicast", ORVANE_ERROR_COMMUNICATION, {ip}, [&](SdkProxy& sdk) {
    NetworkSourceConfig entry;
    entry.port = port;
    entry.ip = utf8_lossy(ip);
    return start_networking(sdk, std::move(entry));
  });
}

std::int32_t OrvaneStartNetworkingMulticast(const char* multicast_group, const char* ip,
                                                          std::uint16_t port) {
  return run_export<std::int32_t>("OrvaneStartNetworkingMulticast", ORVANE_ERROR_COMMUNICATION,
                    {multicast_group, ip}, [&](SdkProxy& sdk) {
                      NetworkSourceConfig entry;
                      entry.port = port;
                      entry.ip = utf8_lossy(ip);
                      entry.multicast_group = utf8_lossy(multicast_group);
                      entry.auto_scan = true;
                      return start_networking(sdk, std::move(entry));
                    });
}

std::int32_t OrvaneStopNetworking(void) {
  return run_export<std::int32_t>("OrvaneStopNetworking", ORVANE_ERROR_COMMUNICATION, {},
                    [&](SdkProxy& sdk) -> Result<std::int32_t, BoxedError> {
                      auto done = edit_sources(sdk, [](SdkConfigInner&, SourceEntries& e) -> Result<EditOutcome, BoxedError> {
                        e.remove_network();
                        return EditOutcome::Apply;
                      });
                      if (!done.ok()) return err(std::move(done).error());
                      return ORVANE_SUCCESS;
                    });
}

std::int32_t OrvaneReplayLoadPcap(const char* path, std::uint32_t flags, std::uint64_t* handle_out) {
  return run_export<std::int32_t>(
      "OrvaneReplayLoadPcap", ORVANE_ERROR_FILE_IO, {path, handle_out},
      [&](SdkProxy& sdk) -> Result<std::int32_t, BoxedError> {
        const std::string text = utf8_lossy(path);
        // The core passes over such an entry without a word; the host learns why here.
        if (!has_pcap_extension(text)) return err(text_error("not a pcap file (the name does not end in .pcap): " + text));
        if (auto answered = wait_until_capture_answers(sdk, text); !answered.ok()) return err(std::move(answered).error());
        std::size_t index = 0;
        bool created = false;
        auto done = edit_sources(sdk, [&](SdkConfigInner& c, SourceEntries& e) -> Result<EditOutcome, BoxedError> {
          if (auto found = e.find_file(text)) {
            index = *found;
            return EditOutcome::Unchanged;
          }
          FileSourceConfig entry;
          entry.path = text;
          entry.start_without_index = (flags & ORVANE_PCAP_START_WITHOUT_INDEX) != 0;
          entry.auto_restart = (flags & ORVANE_PCAP_AUTO_RESTART) != 0;
          entry.start_paused = (flags & ORVANE_PCAP_START_PAUSED) != 0;
          e.append(std::move(entry));
          set_timeout(c, kNeverTimeOut);
          index = e.sources.size() - 1;
          created = true;
          return EditOutcome::Apply;
        });
        if (!done.ok()) return err(std::move(done).error());
        const auto handle = done->handles.at(index);
        // An entry whose source is not known to run (after a disagreeing count).
        if (!handle) return err(text_error("pcap is not loaded correctly"));
        if (created) {
          // A second in the past: the first position query asks the source at once.
          sdk.position_cache.lock()->insert_or_assign(
              *handle, std::pair{std::chrono::steady_clock::now() - std::chrono::seconds(1), std::int64_t{0}});
        }
        *handle_out = *handle;
        return ORVANE_SUCCESS;
      });
}

std::int32_t OrvaneReplayUnloadPcap(std::uint64_t handle) {
  return run_export<std::int32_t>("OrvaneReplayUnloadPcap", ORVANE_ERROR_FILE_IO, {},
                    [&](SdkProxy& sdk) -> Result<std::int32_t, BoxedError> {
                      auto done = edit_sources(sdk, [&](SdkConfigInner&, SourceEntries& e) -> Result<EditOutcome, BoxedError> {
                        const auto index = e.find_handle(handle);
                        if (!index) return err(text_error("source handle not found"));
                        e.remove_at(*index);
                        return EditOutcome::Apply;
                      });
                      // A refused or failed unload leaves the source, and so its position.
                      if (!done.ok()) return err(std::move(done).error());
                      sdk.position_cache.lock()->erase(handle);
                      return ORVANE_SUCCESS;
                    });
}

std::int32_t OrvaneReplayUnloadAll(void) {
  return run_export<std::int32_t>("OrvaneReplayUnloadAll", ORVANE_ERROR_FILE_IO, {},
                    [&](SdkProxy& sdk) -> Result<std::int32_t, BoxedError> {
                      auto done = edit_sources(sdk, [](SdkConfigInner&, SourceEntries& e) -> Result<EditOutcome, BoxedError> {
                        e.remove_files();
                        return EditOutcome::Apply;
                      });
                      if (!done.ok()) return err(std::move(done).error());
                      // Not the positions of replays loaded on other threads since.
                      std::lock_guard lock(sdk.source_handles.mu);
                      const auto& handles = sdk.source_handles.handles;
                      std::erase_if(*sdk.position_cache.lock(), [&](const auto& entry) {
                        return std::find(handles.begin(), handles.end(), std::optional{entry.first}) == handles.end();
                      });
                      return ORVANE_SUCCESS;
                    });
}

}  // extern "C"
