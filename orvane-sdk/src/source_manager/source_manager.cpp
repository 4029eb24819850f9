#include "orvane/source_manager/source_manager.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

#include "orvane/actor/closed_recipients.hpp"
#include "orvane/actor/lane.hpp"
#include "orvane/runtime/module_pin.hpp"

namespace orvane {

// gcc 12 destroys a brace-initialized aggregate twice when it is built inside
// a co_await expression; messages and events are therefore named first.

namespace {

constexpr const char* kTarget = "source_manager";

Runtime* build_runtime(const char* name) {
  // Never shut down: later sources of the kind run on the same thread, also
  // across a deinitialization and a new initialization of the library.
  // So the module holding this code stays mapped when a host unloads it:
  // the runtime's threads, Asio's helpers among them, go on running it.
  pin_module_containing(reinterpret_cast<const void*>(&build_runtime));
  return new Runtime(Runtime::Options{name, 1});
}

}  // namespace

Runtime& network_source_runtime() {
  static Runtime* rt = build_runtime("network-source");
  return *rt;
}

Runtime& file_source_runtime() {
  static Runtime* rt = build_runtime("file-source");
  return *rt;
}

namespace {

/// The runtime of a kind of source, whose thread starts on first use, or the
/// system's reason for refusing that thread: the source then fails to start,
/// and a later update tries again.
Result<Runtime*, IoError> source_runtime(Runtime& (*runtime)()) {
  try {
    return &runtime();
  } catch (const std::system_error& e) {
    return err(IoError(e.code()));
  }
}

/// Why a file source did not start: its capture was still opening when the
/// runtime's owner began to stop.
class OpenAbandoned final : public Error {
 public:
  std::string message() const override { return "stopped waiting for the capture to open: the runtime is stopping"; }
};

}  // namespace

bool has_pcap_extension(const std::string& path) {
#ifdef _WIN32
  constexpr std::string_view kSeparators = "/\\";  // either separator ends a folder there
#else
  constexpr std::string_view kSeparators = "/";
#endif
  const auto separator = [&](char c) { return kSeparators.find(c) != std::string_view::npos; };
  // Trailing separators and "." components name the same last component:
  // "d/c.pcap/" and "d/c.pcap/." are "c.pcap".
  std::string_view rest = path;
#ifdef _WIN32
  // "C:a.pcap" names a.pcap in drive C's current folder.
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (rest.size() >= 2 && letter(rest[0]) && rest[1] == ':') rest.remove_prefix(2);
#endif
  for (;;) {
    while (rest.size() > 1 && separator(rest.back())) rest.remove_suffix(1);
    if (rest.size() < 2 || rest.back() != '.' || !separator(rest[rest.size() - 2])) break;
    rest.remove_suffix(1);
  }
  const auto slash = rest.find_last_of(kSeparators);
  const std::string name(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
  if (name == "..") return false;
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return false;  // no extension, or ".pcap" alone
  return name.substr(dot + 1) == "pcap";
}

Task<void> terminate_source(SourceManager::SourceCell cell) {
  co_await stop_child(cell.address, cell.join_handle, kTarget);
}

std::string RepeatedReports::summary(std::uint64_t handle, const Run& run) {
  return run.kind + std::to_string(handle) + " error repeated " + std::to_string(run.repeats) +
         (run.repeats == 1 ? " time: " : " times: ") + run.report;
}

std::vector<std::string> RepeatedReports::add(std::string_view kind, std::uint64_t handle, const std::string& report,
                                              Clock::time_point now) {
  std::vector<std::string> lines;
  auto found = runs_.find(handle);
  if (found != runs_.end() && found->second.report == report) {
    Run& run = found->second;
    ++run.repeats;
    if (now - run.since >= kSummaryPeriod) {
      lines.push_back(summary(handle, run));
      run.repeats = 0;
      run.since = now;
    }
    return lines;
  }
  if (found != runs_.end() && found->second.repeats > 0) lines.push_back(summary(handle, found->second));
  lines.push_back(std::string(kind) + std::to_string(handle) + " error: " + report);
  runs_.insert_or_assign(handle, Run{std::string(kind), report, 0, now});
  return lines;
}

std::optional<std::string> RepeatedReports::finish(std::uint64_t handle) {
  auto found = runs_.find(handle);
  if (found == runs_.end()) return std::nullopt;
  std::optional<std::string> line;
  if (found->second.repeats > 0) line = summary(handle, found->second);
  runs_.erase(found);
  return line;
}

Task<Result<void, SourceManagerError>> SourceManager::post_stop(Context<SourceManager>&) {
  auto drained = std::move(sources_);
  sources_.clear();
  std::vector<JoinHandle<void>> stopping;
  for (auto& [handle, cell] : drained) stopping.push_back(spawn(terminate_source(std::move(cell)), log::current_span()));
  for (auto& h : stopping) (void)co_await h;
  co_return Result<void, SourceManagerError>();
}

Task<Result<void, SourceManagerError>> SourceManager::handle(source_manager::command::Update m,
                                                             Context<SourceManager>& ctx) {
  auto update = parse_source_manager_update(m.text);
  if (!update.ok()) co_return err(SourceManagerError::parse_config_failed(box_error(std::move(update).error())));
  if (update->allow_no_source) allow_no_source_ = *update->allow_no_source;
  if (!update->source) co_return Result<void, SourceManagerError>();
  co_return co_await update_with_sources(std::move(*update->source), ctx);
}

Task<Result<void, SourceManagerError>> SourceManager::handle(source_manager::command::ListenPacket m,
                                                             Context<SourceManager>&) {
  // Kept for the file sources created later, which get it before they play.
  erase_closed(packet_listeners_);
  packet_listeners_.insert(m.recipient);
  for (auto& [handle, cell] : sources_) {
    auto posted = co_await cell.address.do_send(Observer<Packet>::Register(m.recipient));
    if (!posted.ok()) co_return err(SourceManagerError::send_message(box_error(std::move(posted).error())));
  }
  co_return Result<void, SourceManagerError>();
}

Task<Result<void, SourceManagerError>> SourceManager::handle(source_manager::command::ListenBasicSensorInfo m,
                                                             Context<SourceManager>&) {
  for (auto& [handle, cell] : sources_) {
    auto* network = cell.address.network();
    if (network == nullptr) continue;
    source::command::ListenBasicSensorInfo listen{m.recipient};
    auto posted = co_await network->do_send(std::move(listen));
    if (!posted.ok()) co_return err(SourceManagerError::send_message(box_error(std::move(posted).error())));
  }
  basic_sensor_info_listeners_.insert(std::move(m.recipient));
  co_return Result<void, SourceManagerError>();
}

Task<Result<void, SourceManagerError>> SourceManager::handle(source_manager::command::UnlistenBasicSensorInfo m,
                                                             Context<SourceManager>&) {
  basic_sensor_info_listeners_.erase(m.recipient);
  for (auto& [handle, cell] : sources_) {
    auto* network = cell.address.network();
    if (network == nullptr) continue;
    source::command::UnlistenBasicSensorInfo unlisten{m.recipient};
    auto posted = co_await network->do_send(std::move(unlisten));
    if (!posted.ok()) co_return err(SourceManagerError::send_message(box_error(std::move(posted).error())));
  }
  co_return Result<void, SourceManagerError>();
}

std::vector<std::uint64_t> SourceManager::handle(source_manager::command::GetSourceHandles) {
  std::vector<std::uint64_t> handles;
  for (auto& [handle, cell] : sources_) handles.push_back(handle);
  std::sort(handles.begin(), handles.end());
  return handles;
}

Result<SourceAddress, SourceManagerError> SourceManager::handle(source_manager::command::GetSourceByHandle m) {
  auto it = sources_.find(m.handle);
  if (it == sources_.end()) return err(SourceManagerError::source_handle_not_found(m.handle));
  return it->second.address;
}

namespace {

template <class A>
struct Reported {
  std::uint64_t handle;
  enum { Error, State, Terminated } what;
  std::optional<BoxedError> error;
};

template <class A>
Reported<A> read_event(SupervisionEvent<A>& ev) {
  using Ev = SupervisionEvent<A>;
  const auto handle = ev.address().index();
  if (auto* e = std::get_if<typename Ev::Error>(&ev.event)) {
    return {handle, Reported<A>::Error, box_error(std::move(e->error))};
  }
  if (auto* t = std::get_if<typename Ev::Terminated>(&ev.event)) {
    std::optional<BoxedError> error;
    if (t->error) error = box_error(std::move(*t->error));
    return {handle, Reported<A>::Terminated, std::move(error)};
  }
  return {handle, Reported<A>::State, std::nullopt};
}

}  // namespace

Task<void> SourceManager::handle(SupervisionEvent<NetworkSource> ev, Context<SourceManager>& ctx) {
  auto r = read_event(ev);
  if (r.what == Reported<NetworkSource>::Error) {
    for (const auto& line : repeated_.add("Network source ", r.handle, report(*r.error), RepeatedReports::Clock::now()))
      ORVANE_WARN(kTarget, line);
  } else if (r.what == Reported<NetworkSource>::Terminated) {
    co_await source_ended(r.handle, "Network source ", std::move(r.error), true, ctx);
  }
}

Task<void> SourceManager::handle(SupervisionEvent<FileSource> ev, Context<SourceManager>& ctx) {
  auto r = read_event(ev);
  if (r.what == Reported<FileSource>::Error) {
    for (const auto& line : repeated_.add("File source ", r.handle, report(*r.error), RepeatedReports::Clock::now()))
      ORVANE_WARN(kTarget, line);
  } else if (r.what == Reported<FileSource>::Terminated) {
    co_await source_ended(r.handle, "File source ", std::move(r.error), false, ctx);
  }
}

Task<void> SourceManager::source_ended(std::uint64_t handle, const char* kind, std::optional<BoxedError> error,
                                       bool network, Context<SourceManager>& ctx) {
  if (auto owed = repeated_.finish(handle)) ORVANE_WARN(kTarget, *owed);
  if (error) {
    ORVANE_ERROR(kTarget, kind + std::to_string(handle) + " terminated with error: " + report(*error));
  } else {
    ORVANE_DEBUG(kTarget, kind + std::to_string(handle) + " terminated");
  }
  sources_.erase(handle);
  SourceManagerEvent event{SourceManagerEvent::SourceTerminated{handle}};
  co_await notify_observers(observers_, std::move(event));
  if (sources_.empty() && !allow_no_source_) {
    if (error) {
      ctx.stop(network ? SourceManagerError::network_source_error(*error)
                       : SourceManagerError::pcap_source_error(*error));
    } else {
      ctx.stop();
    }
  }
}

Task<Result<void, SourceManagerError>> SourceManager::update_with_sources(std::vector<SourceConfig> configs,
                                                                          Context<SourceManager>& ctx) {
  if (!sources_.empty()) ORVANE_INFO(kTarget, "Update sources");
  std::vector<std::string> file_paths;
  for (const auto& c : configs) {
    if (auto* f = c.file()) file_paths.push_back(f->path);
  }

  // Removal: every network source, and file sources the list does not keep.
  Table table;
  std::vector<JoinHandle<void>> stopping;
  auto old = std::move(sources_);
  sources_.clear();
  for (auto& [handle, cell] : old) {
    if (auto* f = cell.config.file();
        f != nullptr && std::find(file_paths.begin(), file_paths.end(), f->path) != file_paths.end()) {
      table.emplace(handle, std::move(cell));
      continue;
    }
    ORVANE_INFO(kTarget, std::string(cell.address.network() ? "Remove network source " : "Remove file source ") +
                             std::to_string(handle));
    stopping.push_back(spawn(terminate_source(std::move(cell)), log::current_span()));
  }
  old.clear();
  for (auto& h : stopping) (void)co_await h;

  // Addition, in list order. On a failure the sources kept or created so far
  // are committed all the same, so that none runs out of the manager's reach.
  Result<void, SourceManagerError> result;
  for (const auto& c : configs) {
    if (auto* n = c.network()) {
      result = co_await add_network_source(*n, table, ctx);
    } else if (auto* f = c.file()) {
      auto kept = std::find_if(table.begin(), table.end(), [&](const auto& entry) {
        const auto* stored = entry.second.config.file();
        return stored != nullptr && stored->path == f->path;
      });
      if (kept != table.end()) {
        const auto handle = kept->first;
        ORVANE_INFO(kTarget, "Update file source " + std::to_string(handle));
        source::command::UpdateFileSource settings{*f};
        auto posted = co_await kept->second.address.file()->do_send(std::move(settings));
        if (!posted.ok()) {
          result = err(SourceManagerError::send_message(box_error(std::move(posted).error())));
        } else {
          SourceManagerEvent event{SourceManagerEvent::SourceUpdated{handle}};
          co_await notify_observers(observers_, std::move(event));
        }
      } else if (has_pcap_extension(f->path)) {
        result = co_await add_file_source(*f, table, ctx);
      }
    }
    if (!result.ok()) break;
  }
  sources_ = std::move(table);
  co_return result;
}

Task<Result<void, SourceManagerError>> SourceManager::add_network_source(const NetworkSourceConfig& config,
                                                                         Table& table,
                                                                         Context<SourceManager>& ctx) {
  if (!network_lane_) network_lane_ = unbounded_lane<SupervisionEvent<NetworkSource>>(ctx.address());
  auto runtime = source_runtime(network_source_runtime);
  if (!runtime.ok()) co_return err(SourceManagerError::start_network_source_failed(box_error(std::move(runtime).error())));
  std::optional<Spawned<NetworkSource>> spawned;
  {
    auto guard = (*runtime)->enter();
    auto created = NetworkSource::create("network", *network_lane_, [&](auto&) { return NetworkSource::make(config); });
    if (!created.ok()) {
      co_return err(SourceManagerError::start_network_source_failed(box_error(std::move(created).error())));
    }
    spawned.emplace(std::move(created).value());
  }
  const auto handle = spawned->address.index();
  SourceAddress address(spawned->address);
  table.emplace(handle, SourceCell{SourceConfig(config), address, std::move(spawned->handle)});
  for (const auto& listener : basic_sensor_info_listeners_) {
    source::command::ListenBasicSensorInfo listen{listener};
    auto posted = co_await spawned->address.do_send(std::move(listen));
    if (!posted.ok()) co_return err(SourceManagerError::send_message(box_error(std::move(posted).error())));
  }
  ORVANE_INFO(kTarget, "Add network source " + std::to_string(handle));
  SourceManagerEvent added{SourceManagerEvent::SourceAdded{address, handle}};
  co_await notify_observers(observers_, std::move(added));
  co_return Result<void, SourceManagerError>();
}

Task<Result<void, SourceManagerError>> SourceManager::add_file_source(const FileSourceConfig& config, Table& table,
                                                                      Context<SourceManager>& ctx) {
  if (!file_lane_) file_lane_ = unbounded_lane<SupervisionEvent<FileSource>>(ctx.address());
  // Opening the capture may block for good (a hung file system): it runs on
  // the blocking pool, so that the manager's thread and every actor on it go
  // on meanwhile, and the wait for it ends when the runtime's owner begins to
  // stop, which then need not wait for the open either.
  auto open = [config] { return FileSource::make(config); };
  std::optional<decltype(spawn_abandonable(open))> opening;
  std::optional<IoError> refused;  // a runtime with no thread for blocking work yet, and none to be had
  try {
    opening.emplace(spawn_abandonable(std::move(open)));
  } catch (const std::system_error& e) {
    refused.emplace(e.code());
  }
  if (refused) co_return err(SourceManagerError::start_file_source_failed(box_error(std::move(*refused))));
  auto stop = Runtime::current()->stop_signal();
  auto finished = co_await join_unless_stopped(*opening, *stop);
  if (!finished) co_return err(SourceManagerError::start_file_source_failed(box_error(OpenAbandoned{})));
  auto opened = std::move(*finished);
  if (!opened.ok()) co_return err(SourceManagerError::start_file_source_failed(box_error(std::move(opened).error())));
  auto made = std::move(opened).value();
  if (!made.ok()) co_return err(SourceManagerError::start_file_source_failed(box_error(std::move(made).error())));
  // The manager supervises the source from its first step: a capture that
  // ends before a posted Supervisor message would be taken could otherwise
  // end unreported, and its cell would never be freed.
  auto runtime = source_runtime(file_source_runtime);
  if (!runtime.ok()) co_return err(SourceManagerError::start_file_source_failed(box_error(std::move(runtime).error())));
  std::optional<Spawned<FileSource>> spawned;
  {
    auto guard = (*runtime)->enter();
    // Subscribed before the source runs: a replay's first packets are not
    // there again later, as a sensor's next datagrams would be.
    erase_closed(packet_listeners_);
    for (const auto& listener : packet_listeners_) made->subscribe(listener);
    spawned.emplace(FileSource::create("file", *file_lane_, [&](auto&) { return std::move(made); }).value());
  }
  const auto handle = spawned->address.index();
  SourceAddress address(spawned->address);
  table.emplace(handle, SourceCell{SourceConfig(config), address, std::move(spawned->handle)});
  ORVANE_INFO(kTarget, "Add file source " + std::to_string(handle));
  SourceManagerEvent added{SourceManagerEvent::SourceAdded{address, handle}};
  co_await notify_observers(observers_, std::move(added));
  co_return Result<void, SourceManagerError>();
}

}  // namespace orvane
