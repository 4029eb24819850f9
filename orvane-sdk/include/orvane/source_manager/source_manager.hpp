// SourceManager: the actor that owns every packet source. It makes the running
// sources follow the configured source list, gives each its handle (its actor
// id), connects packet and discovery listeners to them, answers look-ups by
// handle, supervises them and publishes SourceManagerEvents.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "orvane/actor/actor.hpp"
#include "orvane/source/source_address.hpp"
#include "orvane/source_manager/source_config.hpp"
#include "orvane/source_manager/source_manager_error.hpp"

namespace orvane {

/// What the source manager tells its observers.
struct SourceManagerEvent {
  struct SourceAdded {
    SourceAddress address;
    std::uint64_t handle;
  };
  struct SourceTerminated {
    std::uint64_t handle;
  };
  struct SourceUpdated {
    std::uint64_t handle;
  };
  std::variant<SourceAdded, SourceTerminated, SourceUpdated> event;
};

namespace source_manager::command {
/// A configuration update: the [sdk] table's contents as text.
struct Update {
  std::string text;
  using Reply = Result<void, SourceManagerError>;
};
/// Subscribes a packet recipient to every source running now, and to every
/// file source created later before it plays.
struct ListenPacket {
  Recipient<Packet> recipient;
  using Reply = Result<void, SourceManagerError>;
};
struct ListenBasicSensorInfo {
  Recipient<BasicSensorInfo> recipient;
  using Reply = Result<void, SourceManagerError>;
};
struct UnlistenBasicSensorInfo {
  Recipient<BasicSensorInfo> recipient;
  using Reply = Result<void, SourceManagerError>;
};
/// The handles of the running sources, ascending; handled synchronously.
struct GetSourceHandles {
  using Reply = std::vector<std::uint64_t>;
};
/// A running source's address; handled synchronously.
struct GetSourceByHandle {
  std::uint64_t handle;
  using Reply = Result<SourceAddress, SourceManagerError>;
};
}  // namespace source_manager::command

/// The runtimes the sources run on: one worker thread each, built on first
/// use and kept for the rest of the process.
Runtime& network_source_runtime();
Runtime& file_source_runtime();

/// Keeps the sources' repeated error reports (every record of a capture
/// refused, replayed again and again) from growing the log without bound: the
/// first of a run of identical reports of one source is logged, the others
/// are counted and summed up at most once a second, and when the run ends.
class RepeatedReports {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSummaryPeriod{1};

  /// The lines to log for `report` of source `handle` (`kind` starts them) at `now`.
  std::vector<std::string> add(std::string_view kind, std::uint64_t handle, const std::string& report,
                               Clock::time_point now);
  /// The summary still owed for the source when it ends, if any; forgets it.
  std::optional<std::string> finish(std::uint64_t handle);

 private:
  struct Run {
    std::string kind;
    std::string report;
    std::uint64_t repeats = 0;  // not logged yet
    Clock::time_point since;    // of the last line logged
  };
  static std::string summary(std::uint64_t handle, const Run& run);
  std::unordered_map<std::uint64_t, Run> runs_;
};

class SourceManager : public Actor<SourceManager> {
 public:
  using Error = SourceManagerError;

  /// One running source.
  struct SourceCell {
    SourceConfig config;
    SourceAddress address;
    JoinHandle<void> join_handle;
  };

  ObserverSet<SourceManagerEvent>& observers(ObserversOf<SourceManagerEvent>) { return observers_; }
  bool allow_no_source() const noexcept { return allow_no_source_; }

  Task<Result<void, Error>> post_stop(Context<SourceManager>& ctx);

  Task<Result<void, Error>> handle(source_manager::command::Update m, Context<SourceManager>& ctx);
  Task<Result<void, Error>> handle(source_manager::command::ListenPacket m, Context<SourceManager>& ctx);
  Task<Result<void, Error>> handle(source_manager::command::ListenBasicSensorInfo m, Context<SourceManager>& ctx);
  Task<Result<void, Error>> handle(source_manager::command::UnlistenBasicSensorInfo m, Context<SourceManager>& ctx);
  std::vector<std::uint64_t> handle(source_manager::command::GetSourceHandles);
  Result<SourceAddress, Error> handle(source_manager::command::GetSourceByHandle m);
  Task<void> handle(SupervisionEvent<NetworkSource> ev, Context<SourceManager>& ctx);
  Task<void> handle(SupervisionEvent<FileSource> ev, Context<SourceManager>& ctx);

  /// Makes the running sources follow `configs` (see the Update command).
  Task<Result<void, Error>> update_with_sources(std::vector<SourceConfig> configs, Context<SourceManager>& ctx);

 private:
  using Table = std::unordered_map<std::uint64_t, SourceCell>;

  Task<Result<void, Error>> add_network_source(const NetworkSourceConfig& config, Table& table,
                                               Context<SourceManager>& ctx);
  Task<Result<void, Error>> add_file_source(const FileSourceConfig& config, Table& table, Context<SourceManager>& ctx);
  Task<void> source_ended(std::uint64_t handle, const char* kind, std::optional<BoxedError> error, bool network,
                          Context<SourceManager>& ctx);

  Table sources_;
  std::unordered_set<Recipient<BasicSensorInfo>, RecipientHash<BasicSensorInfo>> basic_sensor_info_listeners_;
  std::unordered_set<Recipient<Packet>, RecipientHash<Packet>> packet_listeners_;
  ObserverSet<SourceManagerEvent> observers_;
  bool allow_no_source_ = false;
  // Lanes that carry the sources' supervision events: a source's termination
  // report is what frees its cell, so it must never be dropped.
  std::optional<Recipient<SupervisionEvent<NetworkSource>>> network_lane_;
  std::optional<Recipient<SupervisionEvent<FileSource>>> file_lane_;
  RepeatedReports repeated_;
};

/// Stops one source with Signal::Terminate (aborting it when the post fails)
/// and waits for its task.
Task<void> terminate_source(SourceManager::SourceCell cell);

/// True when the last component of `path` has the extension "pcap" exactly.
bool has_pcap_extension(const std::string& path);

}  // namespace orvane
