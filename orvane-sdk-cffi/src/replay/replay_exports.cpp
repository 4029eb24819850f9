// The replay exports: a file source loaded from a pcap file is driven by its
// source handle, through its own mailbox or through the configuration.
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

#include "export.hpp"
#include "io/sources.hpp"
#include "orvane/sdk/commands.hpp"
#include "replay/replay_control.hpp"
#include "sdk_proxy.hpp"

namespace orvane::cffi {
namespace {

template <class T>
using Outcome = Result<T, BoxedError>;

BoxedError handle_not_found() { return text_error("source handle not found"); }

Outcome<Address<FileSource>> get_address(SdkProxy& proxy, std::uint64_t handle) {
  if (!entry_position(proxy, handle)) return err(handle_not_found());
  auto source = proxy.send(sdk::command::GetSourceByHandle{handle});
  if (!source.ok()) return err(std::move(source).error());
  // A network source's address is released unused.
  if (const Address<FileSource>* file = source->file()) return *file;
  return err(handle_not_found());
}

template <class M>
Outcome<std::int32_t> post_to_source(SdkProxy& proxy, std::uint64_t handle, M command) {
  auto source = get_address(proxy, handle);
  if (!source.ok()) return err(std::move(source).error());
  auto posted = replay::post(*source, std::move(command));
  if (!posted.ok()) return err(std::move(posted).error());
  return ORVANE_SUCCESS;
}

// The configured speed of the file entry whose source has `handle`; the
// handles and the configuration are read in one step, under the handles' lock
// (which every change of both holds), so that no source before it can be
// removed in between and hand it another's entry.
Outcome<std::uint32_t> file_speed(SdkProxy& proxy, std::uint64_t handle) {
  std::lock_guard lock(proxy.source_handles.mu);
  const auto& handles = proxy.source_handles.handles;
  const auto found = std::find(handles.begin(), handles.end(), std::optional<std::uint64_t>{handle});
  if (found == handles.end()) return err(handle_not_found());
  const auto index = static_cast<std::size_t>(found - handles.begin());
  auto config = proxy.config.lock();
  if (!config->sdk.source || index >= config->sdk.source->size()) return err(handle_not_found());
  const FileSourceConfig* entry = (*config->sdk.source)[index].file();
  if (entry == nullptr) return err(handle_not_found());
  return entry->speed;
}

// Changes the file entry of `handle` through the one configuration edit.
Outcome<std::int32_t> change_file_entry(SdkProxy& proxy, std::uint64_t handle,
                                        const std::function<void(FileSourceConfig&)>& change) {
  auto done = edit_file_entry(proxy, handle, change);
  if (!done.ok()) return err(std::move(done).error());
  return ORVANE_SUCCESS;
}

Outcome<std::int32_t> next_frame(SdkProxy& proxy, std::uint64_t handle) {
  auto source = get_address(proxy, handle);
  if (!source.ok()) return err(std::move(source).error());
  auto [recipient, frames] = Recipient<packet::SharedPoints>::create();
  // Nobody keeps the task: it ends with its first frame or its channel.
  { auto detached = proxy.runtime->spawn(replay::pause_after_next_frame(std::move(frames), *source)); }
  // On a failure the recipient is released with the message, which ends the task.
  if (auto resumed = replay::post(*source, source::command::Resume{}); !resumed.ok()) return err(resumed.error());
  sdk::command::ListenFrames listen{std::move(recipient)};
  if (auto posted = proxy.do_send(std::move(listen)); !posted.ok()) return err(posted.error());
  return ORVANE_SUCCESS;
}

Outcome<std::int64_t> seek_position(SdkProxy& proxy, std::uint64_t handle) {
  {
    auto cache = proxy.position_cache.lock();
    const auto it = cache->find(handle);
    if (it == cache->end()) return err(handle_not_found());
    if (replay::position_is_fresh(it->second.first, std::chrono::steady_clock::now())) return it->second.second;
  }
  auto source = get_address(proxy, handle);
  if (!source.ok()) return err(std::move(source).error());
  auto position = replay::ask(*source, source::command::GetSeekPosition{});
  if (!position.ok()) return err(std::move(position).error());
  // An unload meanwhile has removed the entry for good.
  auto cache = proxy.position_cache.lock();
  if (const auto it = cache->find(handle); it != cache->end()) it->second = {std::chrono::steady_clock::now(), *position};
  return *position;
}

// Runs a replay export: every failure gives -12.
template <class R, class Body>
R replay_export(std::string_view name, Body&& body) {
  return run_export<R>(name, static_cast<R>(ORVANE_ERROR_FILE_IO), {}, std::forward<Body>(body));
}

}  // namespace
}  // namespace orvane::cffi

using orvane::cffi::SdkProxy;
namespace cffi = orvane::cffi;
namespace command = orvane::source::command;

extern "C" {

int32_t OrvaneReplayPlay(uint64_t handle) {
  return cffi::replay_export<int32_t>(
      "OrvaneReplayPlay", [&](SdkProxy& proxy) { return cffi::post_to_source(proxy, handle, command::Resume{}); });
}

int32_t OrvaneReplayPlayToFinish(uint64_t handle) {
  return cffi::replay_export<int32_t>("OrvaneReplayPlayToFinish", [&](SdkProxy& proxy) {
    return cffi::post_to_source(proxy, handle, command::Resume{});
  });
}

int32_t OrvaneReplayPause(uint64_t handle) {
  return cffi::replay_export<int32_t>(
      "OrvaneReplayPause", [&](SdkProxy& proxy) { return cffi::post_to_source(proxy, handle, command::Pause{}); });
}

int32_t OrvaneReplayStartIndexing(uint64_t handle) {
  return cffi::replay_export<int32_t>("OrvaneReplayStartIndexing", [&](SdkProxy& proxy) {
    return cffi::post_to_source(proxy, handle, command::StartIndexing{});
  });
}

int32_t OrvaneReplaySeek(uint64_t handle, int64_t position) {
  // Every position is passed on: the source refuses those without a record
  // in reach, the 64-bit limits included, and stays where it is.
  return cffi::replay_export<int32_t>("OrvaneReplaySeek", [&](SdkProxy& proxy) {
    return cffi::post_to_source(proxy, handle, command::Seek{position});
  });
}

int32_t OrvaneReplayNextFrame(uint64_t handle) {
  return cffi::replay_export<int32_t>("OrvaneReplayNextFrame",
                                      [&](SdkProxy& proxy) { return cffi::next_frame(proxy, handle); });
}

int64_t OrvaneReplayGetLength(uint64_t handle) {
  return cffi::replay_export<int64_t>("OrvaneReplayGetLength", [&](SdkProxy& proxy) -> cffi::Outcome<int64_t> {
    auto source = cffi::get_address(proxy, handle);
    if (!source.ok()) return orvane::err(std::move(source).error());
    return cffi::replay::capture_length(*source, *proxy.runtime->stop_signal());
  });
}

int64_t OrvaneReplayGetSeekPosition(uint64_t handle) {
  return cffi::replay_export<int64_t>("OrvaneReplayGetSeekPosition",
                                      [&](SdkProxy& proxy) { return cffi::seek_position(proxy, handle); });
}

int32_t OrvaneReplayIsPaused(uint64_t handle) {
  return cffi::replay_export<int32_t>("OrvaneReplayIsPaused", [&](SdkProxy& proxy) -> cffi::Outcome<int32_t> {
    auto source = cffi::get_address(proxy, handle);
    if (!source.ok()) return orvane::err(std::move(source).error());
    auto paused = cffi::replay::ask(*source, command::IsPaused{});
    if (!paused.ok()) return orvane::err(std::move(paused).error());
    return *paused ? 1 : 0;
  });
}

int32_t OrvaneReplaySetAutoReplay(uint64_t handle, int32_t enable) {
  return cffi::replay_export<int32_t>("OrvaneReplaySetAutoReplay", [&](SdkProxy& proxy) {
    return cffi::change_file_entry(proxy, handle, [&](orvane::FileSourceConfig& entry) { entry.auto_restart = enable != 0; });
  });
}

int32_t OrvaneReplaySetSpeed(uint64_t handle, int32_t speed) {
  return cffi::replay_export<int32_t>("OrvaneReplaySetSpeed", [&](SdkProxy& proxy) {
    return cffi::change_file_entry(proxy, handle,
                                 [&](orvane::FileSourceConfig& entry) { entry.speed = static_cast<uint32_t>(speed); });
  });
}

int32_t OrvaneReplayGetSpeed(uint64_t handle) {
  return cffi::replay_export<int32_t>("OrvaneReplayGetSpeed", [&](SdkProxy& proxy) -> cffi::Outcome<int32_t> {
    auto speed = cffi::file_speed(proxy, handle);
    if (!speed.ok()) return orvane::err(std::move(speed).error());
    // The stored 32 bits, unchanged: speeds above INT32_MAX come back negative.
    return static_cast<int32_t>(*speed);
  });
}

int32_t OrvaneReplayIsFinished(uint64_t handle) {
  return cffi::replay_export<int32_t>("OrvaneReplayIsFinished", [&](SdkProxy& proxy) -> cffi::Outcome<int32_t> {
    auto handles = proxy.send(orvane::sdk::command::GetSourceHandles{});
    if (!handles.ok()) return orvane::err(std::move(handles).error());
    return std::find(handles->begin(), handles->end(), handle) == handles->end() ? 1 : 0;
  });
}

}  // extern "C"
