// FileSource: the actor that replays one pcap capture as a packet source. Its
// own context's loop serves the mailbox first, then paces the next packet by
// its capture timestamp at the configured speed and hands it to the
// broadcaster; at the end of the capture it stops or rewinds. Every wait (the
// pacing, room in the broadcaster) is also a wait on the mailbox, so commands
// act at once even during a long gap in capture time or while a subscriber
// does not read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "orvane/actor/actor.hpp"
#include "orvane/source/broadcaster.hpp"
#include "orvane/source/file/file_source_error.hpp"
#include "orvane/source/file/replay_clock.hpp"
#include "orvane/source/pcap/indexer.hpp"
#include "orvane/source/pcap/reader.hpp"
#include "orvane/source/source_error.hpp"
#include "orvane/source_manager/source_config.hpp"

namespace orvane {

/// What a file source publishes about itself.
struct SourceInfoRecord {
  std::string path;
  std::uint64_t handle = 0;
  std::int64_t start = -1;
  std::int64_t length = -1;
};
using SourceInfo = std::shared_ptr<const SourceInfoRecord>;

namespace source::command {
struct Pause {
  using Reply = Result<void, SourceError>;
};
struct Resume {
  using Reply = Result<void, SourceError>;
};
/// Jump to a position, in microseconds from the start of the capture.
struct Seek {
  std::int64_t position = 0;
  using Reply = Result<void, SourceError>;
};
struct StartIndexing {};
struct GetLength {
  using Reply = Result<std::int64_t, SourceError>;
};
struct GetSeekPosition {
  using Reply = std::int64_t;
};
struct IsPaused {
  using Reply = bool;
};
/// New settings for a running file source; handled synchronously.
struct UpdateFileSource {
  FileSourceConfig config;
  using Reply = Result<void, SourceError>;
};
}  // namespace source::command

/// Carries a finished index from the blocking pool to its source, or why the
/// capture could not be opened for indexing.
struct IndexerCarrier {
  std::shared_ptr<PcapIndexer> indexer;
  std::optional<FileReaderError> failure;
};

class FileSourceContext;

class FileSource : public Actor<FileSource> {
 public:
  using Error = FileSourceError;
  using ContextType = FileSourceContext;
  /// Slack under which a packet goes out without waiting.
  static constexpr std::int64_t kPacingSlackUs = 20000;
  /// The tick that republishes the source information.
  static constexpr std::chrono::milliseconds kTickPeriod{500};
  /// How long a source waits before reading again after a restart that found
  /// no packet, or after a failed read, instead of spinning.
  static constexpr std::int64_t kIdleHoldUs = 500000;
  /// Loop passes after which the replay loop lets other tasks run.
  static constexpr int kPassesBeforeYield = 64;
  /// Most records one pass of the loop takes without looking at the mailbox.
  static constexpr int kRecordsPerPass = 16;
  /// How long the replay keeps offering a packet to a full broadcast queue
  /// before it sleeps until there is room, and how many sleeps follow a spin
  /// that found none before the next spin.
  static constexpr std::chrono::microseconds kRoomSpin{50};
  static constexpr int kRoomSpinBackoff = 16;
  /// The broadcaster's queue, by pacing. Unpaced, a short queue keeps the
  /// source and its parsers working side by side. Paced, each step sends
  /// what is due within the slack at once, and a forwarding task hands a
  /// subscriber everything queued as one post: a deep queue carries a step in
  /// a few wake-ups where a short one took a hand-over every few packets.
  static constexpr std::size_t kUnpacedQueuedPackets = Broadcaster::kCapacity;
  static constexpr std::size_t kPacedQueuedPackets = 128;
  static constexpr std::size_t queued_packets(std::uint32_t speed) noexcept {
    return speed == 0 ? kUnpacedQueuedPackets : kPacedQueuedPackets;
  }

  /// Opens the capture (blocking) and builds the source; opens no index yet.
  static Result<FileSource, FileSourceError> make(FileSourceConfig config,
                                                  std::shared_ptr<ReplayClock> clock = steady_replay_clock());
  /// Builds the source around a reader that is open already.
  static FileSource make(FileSourceConfig config, PcapReader reader,
                         std::shared_ptr<ReplayClock> clock = steady_replay_clock());
  FileSource(FileSource&&) noexcept;
  FileSource& operator=(FileSource&&) noexcept;
  ~FileSource();

  Task<Result<void, Error>> post_start(FileSourceContext& ctx);
  Task<Result<bool, Error>> stopping(FileSourceContext& ctx);
  Task<Result<void, Error>> post_stop(FileSourceContext& ctx);

  /// Subscribes a packet recipient before the source runs, so that it gets
  /// the first packet; on the runtime the source is to run on.
  void subscribe(Recipient<Packet> recipient);
  Task<void> register_observer(Recipient<Packet> recipient);
  Task<void> unregister_observer(Recipient<Packet> recipient);

  Task<void> handle(IndexerCarrier m, FileSourceContext& ctx);
  Task<Result<void, SourceError>> handle(source::command::Pause, FileSourceContext& ctx);
  Task<Result<void, SourceError>> handle(source::command::Resume, FileSourceContext& ctx);
  Task<Result<void, SourceError>> handle(source::command::Seek m, FileSourceContext& ctx);
  Task<void> handle(source::command::StartIndexing, FileSourceContext& ctx);
  Task<Result<std::int64_t, SourceError>> handle(source::command::GetLength, FileSourceContext& ctx);
  Task<std::int64_t> handle(source::command::GetSeekPosition, FileSourceContext& ctx);
  Task<bool> handle(source::command::IsPaused, FileSourceContext& ctx);
  Result<void, SourceError> handle(source::command::UpdateFileSource m);

  const FileSourceConfig& config() const noexcept { return config_; }
  const std::string& canonical_path() const noexcept { return canonical_path_; }
  Broadcaster& broadcaster() noexcept { return broadcaster_; }

 private:
  friend class FileSourceContext;
  FileSource(FileSourceConfig config, std::shared_ptr<PcapReader> reader, std::string canonical_path,
             std::shared_ptr<ReplayClock> clock);

  void build_index(FileSourceContext& ctx);
  /// The replay's position: the last record read, from the first record's time.
  std::int64_t replay_position() const noexcept;
  SourceInfo source_info() const;
  void publish_info_without_waiting();
  /// When the pending packet is due (monotonic µs), or nothing when it is due now.
  std::optional<std::int64_t> due_time(const Packet& packet);
  /// Waits for a running read-ahead (dropping what it read) and a running
  /// fill, before the reader moves.
  Task<void> settle_reads();

  std::optional<std::int64_t> anchor_timestamp_;
  std::shared_ptr<PcapReader> reader_;  // shared with a fill running on the blocking pool
  FileSourceConfig config_;
  std::string canonical_path_;
  std::uint64_t source_handle_ = 4294967295u;
  std::int64_t index_start_ = -1;
  std::int64_t index_length_ = -1;
  std::int64_t anchor_instant_ = 0;
  /// The most time seen elapsed since `anchor_instant_`, by the clock's last reading.
  std::int64_t elapsed_seen_ = 0;
  Broadcaster broadcaster_;
  ObserverSet<Packet> packet_observers_;
  ObserverSet<SourceInfo> info_observers_;
  std::shared_ptr<PcapIndexer> indexer_;
  std::int64_t saved_position_ = 0;
  bool indexing_started_ = false;
  // Not part of the replay state proper:
  std::optional<Packet> pending_;         // read, waiting for its due time
  std::shared_ptr<ReplayClock> clock_;
  std::stop_source index_stop_;           // ends a running index walk with the source
  std::uint64_t packets_since_rewind_ = 0;
  std::optional<std::int64_t> hold_until_;  // no reading before this (monotonic µs)
  std::optional<JoinHandle<void>> read_ahead_;  // the reader's next half, being read on the blocking pool
  std::optional<JoinHandle<Result<void, FileReaderError>>> fill_;  // the reader's buffer, being filled there
  BroadcastDrain drain_ = BroadcastDrain::Deliver;  // how post_stop closes the broadcaster
};

namespace detail {
struct FileSourceTexts {
  static constexpr const char* target = "source::file";
  static constexpr const char* self_supervisor = "cannot set the actor itself as supervisor";
};
}  // namespace detail

class FileSourceContext : public ContextBase<FileSource, detail::FileSourceTexts> {
 public:
  using ContextBase::ContextBase;
  Task<std::optional<FileSourceError>> processing(FileSource& source, Mailbox<FileSource> mailbox);

  // The half-second tick, reusing the periodic actors' message and handler.
  std::optional<JoinHandle<void>> cron_timer;
  bool cron_armed = false;
  bool paused = false;

 private:
  /// What the replay waits for before its next step.
  enum class ReplayWait { None, Clock, Room, Fill };
  /// One replay step, without suspending: reads, paces or hands out one packet.
  /// For a Clock wait, `until` is the due time.
  ReplayWait replay_step(FileSource& source, std::unique_ptr<Readiness>& until);
  /// True while the replay should yield and offer its packet again rather
  /// than sleep until the broadcast queue has room: a subscriber that keeps
  /// up frees a slot within microseconds, and the sleep and wake-up would
  /// cost more than the packet.
  bool spin_for_room();

  bool room_spinning_ = false;
  bool moved_on_ = false;  // the last replay step handed a packet on or kept a fragment
  int room_spin_backoff_ = 0;
  unsigned room_spin_passes_ = 0;
  std::chrono::steady_clock::time_point room_spin_deadline_;
};

}  // namespace orvane
