#include "orvane/source/file/file_source.hpp"

#include <filesystem>

#include "orvane/actor/closed_recipients.hpp"
#include "orvane/runtime/time.hpp"
#include "orvane/runtime/utf8_path.hpp"

namespace orvane {

namespace {

constexpr const char* kTarget = "source::file";

Task<void> tick_after(Address<FileSource> address, std::chrono::milliseconds delay) {
  co_await sleep(delay);
  (void)co_await address.do_send(CronTick{true});
}

std::string canonical_or_configured(const std::string& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(utf8_path(path), ec);
  if (ec) return path;
  return utf8_text(canonical);
}

}  // namespace

FileSource::FileSource(FileSourceConfig config, std::shared_ptr<PcapReader> reader, std::string canonical_path,
                       std::shared_ptr<ReplayClock> clock)
    : reader_(std::move(reader)),
      config_(std::move(config)),
      canonical_path_(std::move(canonical_path)),
      clock_(std::move(clock)) {
  anchor_instant_ = clock_->now_us();
}

FileSource::FileSource(FileSource&&) noexcept = default;
FileSource& FileSource::operator=(FileSource&&) noexcept = default;
FileSource::~FileSource() { index_stop_.request_stop(); }

Result<FileSource, FileSourceError> FileSource::make(FileSourceConfig config, std::shared_ptr<ReplayClock> clock) {
  auto reader = PcapReader::open(utf8_path(config.path));
  if (!reader.ok()) return err(FileSourceError::create_file_reader_failed(std::move(reader).error()));
  return make(std::move(config), std::move(reader).value(), std::move(clock));
}

FileSource FileSource::make(FileSourceConfig config, PcapReader reader, std::shared_ptr<ReplayClock> clock) {
  auto canonical = canonical_or_configured(config.path);
  return FileSource(std::move(config), std::make_shared<PcapReader>(std::move(reader)), std::move(canonical),
                    std::move(clock));
}

SourceInfo FileSource::source_info() const {
  return std::make_shared<const SourceInfoRecord>(
      SourceInfoRecord{canonical_path_, source_handle_, index_start_, index_length_});
}

void FileSource::publish_info_without_waiting() {
  if (info_observers_.empty()) return;
  bool failed = false;
  for (const auto& observer : info_observers_) {
    if (!observer.try_do_send(source_info()).ok()) failed = true;
  }
  if (failed) erase_closed(info_observers_);
}

void FileSource::build_index(FileSourceContext& ctx) {
  // Even opening the capture may block (a FIFO, a hung file system), so that
  // too runs on the blocking pool, never on the thread all file sources share;
  // nothing waits for it, not even the runtime's shutdown.
  (void)spawn_abandonable([path = config_.path, address = ctx.address(), stop = index_stop_.get_token()] {
    auto indexer = PcapIndexer::open(utf8_path(path));
    if (!indexer.ok()) {
      (void)address.blocking_do_send(IndexerCarrier{nullptr, std::move(indexer).error()});
      return;
    }
    auto finished = run_index_job(std::move(indexer).value(), stop);
    if (finished) {
      (void)address.blocking_do_send(IndexerCarrier{std::make_shared<PcapIndexer>(std::move(*finished)), std::nullopt});
    }
  });
  indexing_started_ = true;
}

std::optional<std::int64_t> FileSource::due_time(const Packet& packet) {
  if (!anchor_timestamp_) {
    anchor_timestamp_ = packet.timestamp();
    anchor_instant_ = clock_->now_us();
    elapsed_seen_ = 0;
  }
  // Unpaced: no clock reading per packet.
  if (config_.speed == 0) return std::nullopt;
  // Capture times come from 32-bit seconds and microseconds, so they stay
  // below 2^52 and the difference times 100 fits in 64 bits.
  const std::int64_t diff = packet.timestamp() - *anchor_timestamp_;
  const std::int64_t target = diff * 100 / static_cast<std::int64_t>(config_.speed);
  // The clock only moves on: a packet due by the last reading is due now, so
  // a step's packets after its first cost no reading of the clock.
  if (target <= elapsed_seen_ + kPacingSlackUs) return std::nullopt;
  elapsed_seen_ = std::max<std::int64_t>(elapsed_seen_, clock_->now_us() - anchor_instant_);
  if (target <= elapsed_seen_ + kPacingSlackUs) return std::nullopt;
  return anchor_instant_ + target;
}

Task<void> FileSource::settle_reads() {
  if (fill_) {
    // A failure is met again by the next fill.
    (void)co_await *fill_;
    fill_.reset();
  }
  if (!read_ahead_) co_return;
  (void)co_await *read_ahead_;
  read_ahead_.reset();
  // The bytes are dropped unread, so is a failure to read them.
  (void)reader_->finish_read_ahead();
}

Task<Result<void, FileSourceError>> FileSource::post_start(FileSourceContext& ctx) {
  reader_->builder().set_source_index(ctx.id());
  reader_->enable_read_ahead();
  broadcaster_.set_capacity(queued_packets(config_.speed));
  source_handle_ = ctx.id();
  ORVANE_INFO(kTarget, "File source " + std::to_string(ctx.id()) + " is reading " + config_.path);
  if (config_.start_paused) {
    ctx.paused = true;
    ORVANE_INFO(kTarget, "Pause file source " + std::to_string(ctx.id()));
  }
  if (!config_.start_without_index) build_index(ctx);
  co_return Result<void, FileSourceError>();
}

Task<Result<bool, FileSourceError>> FileSource::stopping(FileSourceContext& ctx) {
  if (!config_.auto_restart) co_return false;
  ORVANE_DEBUG(kTarget, "Restart file source " + std::to_string(ctx.id()));
  co_await settle_reads();
  auto rewound = reader_->rewind();
  if (!rewound.ok()) co_return err(FileSourceError::rewind_error(std::move(rewound).error()));
  anchor_timestamp_.reset();
  pending_.reset();
  if (packets_since_rewind_ == 0) hold_until_ = clock_->now_us() + FileSource::kIdleHoldUs;
  packets_since_rewind_ = 0;
  co_return true;
}

Task<Result<void, FileSourceError>> FileSource::post_stop(FileSourceContext& ctx) {
  index_stop_.request_stop();
  co_await broadcaster_.close(drain_);
  ORVANE_INFO(kTarget, "File source " + std::to_string(ctx.id()) + " is stopped");
  co_return Result<void, FileSourceError>();
}

void FileSource::subscribe(Recipient<Packet> recipient) {
  ORVANE_DEBUG("actor::observer", "Register Actor " + std::to_string(recipient.index()) + " as observer");
  packet_observers_.insert(recipient);
  broadcaster_.subscribe(std::move(recipient));
}

Task<void> FileSource::register_observer(Recipient<Packet> recipient) {
  subscribe(std::move(recipient));
  co_return;
}

Task<void> FileSource::unregister_observer(Recipient<Packet> recipient) {
  if (packet_observers_.erase(recipient) != 0) {
    ORVANE_DEBUG("actor::observer", "Unregister Actor " + std::to_string(recipient.index()) + " as observer");
    broadcaster_.unsubscribe(recipient);
  }
  co_return;
}

Task<void> FileSource::handle(IndexerCarrier m, FileSourceContext& ctx) {
  indexing_started_ = false;
  if (!m.indexer) {
    // The capture opened when the source was made; without an index the
    // source goes on, and StartIndexing may try again.
    if (m.failure) {
      ORVANE_WARN(kTarget, "Could not index file source " + std::to_string(ctx.id()) + ": " + report(*m.failure));
    }
    co_return;
  }
  ORVANE_INFO(kTarget, "Finished indexing the file");
  index_start_ = m.indexer->first_timestamp();
  index_length_ = m.indexer->length();
  indexer_ = std::move(m.indexer);
  co_await notify_observers(info_observers_, source_info());
}

std::int64_t FileSource::replay_position() const noexcept {
  // Before its first record a replay stands at its start, not at minus the
  // first record's time.
  if (!reader_->has_current_timestamp()) return 0;
  return reader_->current_timestamp() - reader_->first_timestamp();
}

Task<Result<void, SourceError>> FileSource::handle(source::command::Pause, FileSourceContext& ctx) {
  saved_position_ = replay_position();
  ctx.paused = true;
  ORVANE_INFO(kTarget, "Pause file source " + std::to_string(ctx.id()));
  co_return Result<void, SourceError>();
}

Task<Result<void, SourceError>> FileSource::handle(source::command::Resume, FileSourceContext& ctx) {
  ctx.paused = false;
  ORVANE_INFO(kTarget, "Resume file source " + std::to_string(ctx.id()));
  anchor_timestamp_.reset();
  co_return Result<void, SourceError>();
}

Task<Result<void, SourceError>> FileSource::handle(source::command::Seek m, FileSourceContext& ctx) {
  saved_position_ = m.position;
  if (!indexer_) co_return err(SourceError::file(FileSourceError::not_indexed()));
  auto offset = indexer_->find_offset(m.position);
  if (!offset.ok()) co_return err(SourceError::file(FileSourceError::seek_error(std::move(offset).error())));
  co_await settle_reads();
  for (int attempt = 1;; ++attempt) {
    auto moved = reader_->seek(*offset);
    if (moved.ok()) break;
    if (attempt == 3) co_return err(SourceError::file(FileSourceError::seek_error(std::move(moved).error())));
    (void)reader_->poll();
  }
  anchor_timestamp_.reset();
  pending_.reset();
  ORVANE_INFO(kTarget, "File source " + std::to_string(ctx.id()) + " jump to timestamp " + std::to_string(m.position));
  co_return Result<void, SourceError>();
}

Task<void> FileSource::handle(source::command::StartIndexing, FileSourceContext& ctx) {
  if (!indexer_ && !indexing_started_) build_index(ctx);
  co_return;
}

Task<Result<std::int64_t, SourceError>> FileSource::handle(source::command::GetLength, FileSourceContext&) {
  if (!indexer_) co_return err(SourceError::file(FileSourceError::not_indexed()));
  co_return indexer_->length();
}

Task<std::int64_t> FileSource::handle(source::command::GetSeekPosition, FileSourceContext& ctx) {
  if (ctx.paused) co_return saved_position_;
  co_return replay_position();
}

Task<bool> FileSource::handle(source::command::IsPaused, FileSourceContext& ctx) { co_return ctx.paused; }

Result<void, SourceError> FileSource::handle(source::command::UpdateFileSource m) {
  if (m.config.path != config_.path) return err(SourceError::file(FileSourceError::update_path_not_allowed()));
  config_ = std::move(m.config);
  broadcaster_.set_capacity(queued_packets(config_.speed));
  return {};
}

// ---- the context's loop

Task<std::optional<FileSourceError>> FileSourceContext::processing(FileSource& source,
                                                                   Mailbox<FileSource> mailbox_value) {
  std::optional<Mailbox<FileSource>> mailbox(std::move(mailbox_value));
  auto started = co_await source.post_start(*this);
  if (!started.ok()) co_return std::move(started).error();

  ORVANE_DEBUG(kTarget, "Actor " + label_ + " started");
  state_ = ActorState::Running;
  report_state();

  std::optional<FileSourceError> loop_error;
  bool stop_requested = false;
  int passes = 0;
  while (state_ == ActorState::Running) {
    // The replay's steps and most handlers complete without suspending; a
    // replay that never has to wait gives its thread away now and then, which
    // also ends the chain of resumptions those steps leave on the stack.
    if (++passes == FileSource::kPassesBeforeYield) {
      passes = 0;
      co_await yield_now();
    }
    if (!cron_armed) {
      source.publish_info_without_waiting();
      cron_timer = spawn(tick_after(address_, FileSource::kTickPeriod));
      cron_armed = true;
    }
    if (auto envelope = mailbox->try_recv()) {
      {
        auto delivery = (*envelope)->handle(source, *this);
        if (delivery.valid()) co_await std::move(delivery);
      }
      envelope.reset();
      if (state_ != ActorState::Running) stop_requested = true;
    } else if (mailbox->ended()) {
      ORVANE_WARN(kTarget, "Mailbox is dropped, terminate the actor");
      state_ = ActorState::Stopped;
      report_state();
      stop_requested = true;
    } else if (paused) {
      auto ready = mailbox->readiness();
      co_await wait_any(ready);
    } else {
      // Every wait of the replay is also a wait on the mailbox, which the loop
      // serves first: commands, a Signal above all, act at once.
      std::unique_ptr<Readiness> until;
      // Records that need no waiting (packets handed on, fragments kept) are
      // taken a few per pass, counted as passes towards the yield: the
      // mailbox is still looked at within microseconds, but not per packet.
      // The reader is not touched while a fill runs.
      ReplayWait wait = source.fill_ ? ReplayWait::Fill : replay_step(source, until);
      for (int more = 1; wait == ReplayWait::None && moved_on_ && more < FileSource::kRecordsPerPass &&
                         passes + 1 < FileSource::kPassesBeforeYield && state_ == ActorState::Running;
           ++more) {
        ++passes;
        wait = replay_step(source, until);
      }
      switch (wait) {
        case ReplayWait::None:
          break;
        case ReplayWait::Clock: {
          auto mail = mailbox->readiness();
          co_await wait_any(mail, *until);
          break;
        }
        case ReplayWait::Room: {
          if (spin_for_room()) {
            co_await yield_now();
            break;
          }
          auto mail = mailbox->readiness();
          auto room = source.broadcaster_.room();
          co_await wait_any(mail, room);
          break;
        }
        case ReplayWait::Fill: {
          // The reads run on the blocking pool, where the reader stays alive
          // even if this task ends meanwhile. A read that the kernel holds
          // up (a file system that stopped answering) does not hold up the
          // mailbox: a Terminate still stops the source. A seek or a restart
          // must wait for the read, as they move the reader.
          if (!source.read_ahead_ && !source.fill_) {
            source.fill_.emplace(spawn_abandonable([reader = source.reader_] { return reader->fill(); }));
          }
          auto mail = mailbox->readiness();
          if (source.read_ahead_) {
            detail::JoinReadiness<void> read(source.read_ahead_->join_state());
            co_await wait_any(read, mail);
            if (!source.read_ahead_->is_finished()) break;
          } else {
            detail::JoinReadiness<Result<void, FileReaderError>> filled(source.fill_->join_state());
            co_await wait_any(filled, mail);
            if (!source.fill_->is_finished()) break;
          }
          std::optional<FileReaderError> failed;
          if (source.read_ahead_) {
            (void)co_await *source.read_ahead_;
            source.read_ahead_.reset();
            if (auto read = source.reader_->finish_read_ahead(); !read.ok()) failed = std::move(read).error();
          } else {
            auto filled = co_await *source.fill_;
            source.fill_.reset();
            if (filled.ok() && !filled.value().ok()) failed = std::move(filled.value()).error();
          }
          if (failed) {
            report_error(FileSourceError::get_packet_error(std::move(*failed)));
            source.hold_until_ = source.clock_->now_us() + FileSource::kIdleHoldUs;
          }
          break;
        }
      }
    }

    if (state_ == ActorState::Stopped) {
      loop_error = take_pending_error();
      break;
    }
    if (state_ == ActorState::Stopping) {
      auto aside = take_pending_error();
      auto keep = co_await source.stopping(*this);
      if (!keep.ok()) {
        loop_error = std::move(keep).error();
        break;
      }
      if (!*keep) {
        loop_error = std::move(aside);
        break;
      }
      if (aside) report_error(std::move(*aside));
      stop_requested = false;
      state_ = ActorState::Running;
      report_state();
    }
  }

  if (state_ != ActorState::Stopped) {
    state_ = ActorState::Stopped;
    report_state();
  }
  mailbox.reset();
  // A stop that was asked for does not wait for subscribers that no longer
  // read; the end of the capture delivers everything.
  source.drain_ = stop_requested ? BroadcastDrain::DropUnread : BroadcastDrain::Deliver;
  auto stopped = co_await source.post_stop(*this);
  if (loop_error) co_return loop_error;
  if (!stopped.ok()) co_return std::move(stopped).error();
  co_return std::nullopt;
}

FileSourceContext::ReplayWait FileSourceContext::replay_step(FileSource& s, std::unique_ptr<Readiness>& until) {
  moved_on_ = false;
  if (s.hold_until_ && s.clock_->now_us() < *s.hold_until_) {
    until = s.clock_->at(*s.hold_until_);
    return ReplayWait::Clock;
  }
  s.hold_until_.reset();

  // The next half of the capture is read while this one is replayed: here
  // when the bytes are cached, which leaves them in this core's cache for the
  // copies into packets and wakes no other thread; else on the blocking pool.
  if (!s.read_ahead_ && s.reader_->read_ahead_wanted() && !s.reader_->read_ahead_if_ready()) {
    s.reader_->begin_read_ahead();
    s.read_ahead_.emplace(spawn_abandonable([reader = s.reader_] { reader->read_ahead(); }));
  }

  if (!s.pending_) {
    auto item = s.reader_->poll();
    if (auto* packet = std::get_if<Packet>(&item)) {
      s.pending_ = std::move(*packet);
    } else {
      if (auto* error = std::get_if<FileReaderError>(&item)) {
        report_error(FileSourceError::get_packet_error(std::move(*error)));
      } else if (std::holds_alternative<ReaderEnd>(item)) {
        if (!s.config_.auto_restart) ORVANE_INFO(kTarget, "Reached the end of file");
        state_ = ActorState::Stopping;
        report_state();
      } else if (std::holds_alternative<ReaderNeedsFill>(item)) {
        return ReplayWait::Fill;
      } else {
        moved_on_ = true;  // a record that made no packet (a fragment, say)
      }
      return ReplayWait::None;
    }
  }

  // A packet just read goes out in the same step when it is due. Unpaced,
  // only the first packet after the anchor was cleared has pacing to do.
  if (s.config_.speed != 0 || !s.anchor_timestamp_) {
    if (auto due = s.due_time(*s.pending_)) {
      until = s.clock_->at(*due);
      return ReplayWait::Clock;
    }
  }
  if (!s.broadcaster_.try_broadcast(*s.pending_)) return ReplayWait::Room;
  room_spinning_ = false;
  moved_on_ = true;
  s.pending_.reset();
  ++s.packets_since_rewind_;
  return ReplayWait::None;
}

bool FileSourceContext::spin_for_room() {
  using Clock = std::chrono::steady_clock;
  if (!room_spinning_) {
    if (room_spin_backoff_ > 0) {
      --room_spin_backoff_;
      return false;
    }
    room_spinning_ = true;
    room_spin_passes_ = 0;
    room_spin_deadline_ = Clock::now() + FileSource::kRoomSpin;
    return true;
  }
  if (++room_spin_passes_ % 16 != 0 || Clock::now() < room_spin_deadline_) return true;
  // No room came in time: the subscribers are slower than a spin, so the
  // next waits sleep at once.
  room_spinning_ = false;
  room_spin_backoff_ = FileSource::kRoomSpinBackoff;
  return false;
}

}  // namespace orvane
