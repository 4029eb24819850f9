// File sources: replay order and handles, pacing against a manual clock,
// commands between packets (also during a long pacing wait), index and seek,
// restart, and the end of a capture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "capture_writer.hpp"
#include "fifo.hpp"
#include "orvane/logging/capture.hpp"
#include "orvane/source/source_address.hpp"
#include "orvane/test/eventually.hpp"
#include "orvane/test/held_call.hpp"
#include "orvane/test/latch.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

using test::eventually;

/// A replay clock that moves only when the test says so.
class ManualClock final : public ReplayClock {
 public:
  std::int64_t now_us() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::unique_ptr<Readiness> at(std::int64_t due) override { return std::make_unique<At>(this, due); }
  void advance(std::int64_t us) {
    std::vector<Waker> wake;
    {
      std::lock_guard lock(mu_);
      now_ += us;
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->first <= now_) {
          wake.push_back(it->second.second);
          it = waiting_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : wake) w.wake();
  }
  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

 private:
  class At final : public Readiness {
   public:
    At(ManualClock* c, std::int64_t due) : clock_(c), due_(due) {}
    bool arm(const Waker& w) override {
      std::lock_guard lock(clock_->mu_);
      if (clock_->now_ >= due_) return true;
      id_ = ++clock_->next_id_;
      clock_->waiting_.emplace(due_, std::pair{id_, w});
      return false;
    }
    void disarm() noexcept override {
      std::lock_guard lock(clock_->mu_);
      std::erase_if(clock_->waiting_, [&](const auto& e) { return e.second.first == id_; });
    }

   private:
    ManualClock* clock_;
    std::int64_t due_;
    std::uint64_t id_ = 0;
  };

  std::mutex mu_;
  std::int64_t now_ = 1'000'000;
  std::uint64_t next_id_ = 0;
  std::multimap<std::int64_t, std::pair<std::uint64_t, Waker>> waiting_;
};

class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_filter("debug");
    dir_ = std::filesystem::temp_directory_path() /
           ("orvane-file-source-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    log::set_filter("info");
    std::filesystem::remove_all(dir_);
  }

  std::string capture(const std::vector<test::CaptureRecord>& records) {
    auto path = (dir_ / ("c" + std::to_string(counter_++) + ".pcap")).string();
    test::write_capture(path, records);
    return path;
  }

  /// Runs a file source on the test's file runtime with a channel-backed packet
  /// subscriber registered before the replay starts reading.
  struct Replay {
    Spawned<FileSource> source;
    BoundedChannel<Packet>::Receiver packets;
  };
  Replay replay(FileSourceConfig config, std::shared_ptr<ReplayClock> clock = steady_replay_clock()) {
    config.start_paused = true;  // subscribe first, then resume
    auto made = FileSource::make(config, std::move(clock));
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : report(made.error()));
    auto guard = files_.enter();
    auto source = FileSource::run(std::move(made).value(), "file").value();
    auto [recipient, reader] = BoundedChannel<Packet>::create(1024);
    Recipient<Packet> r(std::make_unique<RecipientProxy<Packet>>(recipient, next_address_index()));
    EXPECT_TRUE(source.address.blocking_send(Observer<Packet>::Register(r)).value().blocking_recv().ok());
    return Replay{std::move(source), std::move(reader)};
  }

  template <class M>
  auto ask(const Address<FileSource>& a, M m) {
    return a.blocking_send(std::move(m)).value().blocking_recv().value();
  }

  /// Makes a channel of `capacity` the source's supervisor; returns where its reports arrive.
  static BoundedChannel<SupervisionEvent<FileSource>>::Receiver supervise(const Address<FileSource>& a,
                                                                           std::size_t capacity) {
    auto [supervisor, reports] = BoundedChannel<SupervisionEvent<FileSource>>::create(capacity);
    EXPECT_TRUE(a.blocking_send(Supervisor<FileSource>{Recipient<SupervisionEvent<FileSource>>(
                                    std::make_unique<RecipientProxy<SupervisionEvent<FileSource>>>(
                                        supervisor, next_address_index()))})
                    .value()
                    .blocking_recv()
                    .ok());
    return std::move(reports);
  }

  static std::vector<std::uint8_t> bytes(std::uint8_t v) { return {v, v, v}; }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  log::CaptureSink capture_;
  Runtime files_{Runtime::Options{"file-source", 1}};
};

TEST_F(FileSourceTest, ReplaysEveryRecordWithItsHandleThenStops) {
  auto path = capture({{1'000'000, bytes(1)}, {1'000'100, bytes(2), 0xC0A8010A}, {1'000'200, {}}});
  FileSourceConfig config{.path = path, .speed = 0};
  auto r = replay(config);
  const auto handle = r.source.address.index();
  EXPECT_TRUE(ask(r.source.address, source::command::Resume{}).ok());
  EXPECT_TRUE(r.source.handle.wait().ok());  // the end of the capture ends the source

  std::vector<Packet> got;
  while (auto p = r.packets.try_recv()) got.push_back(std::move(*p));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].payload()[0], 1);
  EXPECT_EQ(got[0].source_id(), (handle << 40) | 0xFF00000000ull | 0x0A000001u);
  EXPECT_EQ(got[1].source_id(), (handle << 40) | 0xFF00000000ull | 0xC0A8010Au);
  EXPECT_EQ(got[0].timestamp(), 1'000'000);
  EXPECT_TRUE(got[2].payload().empty());
  EXPECT_EQ(got[2].header().size(), 14u + 20u + 8u);
  EXPECT_EQ(capture_.with_text("Reached the end of file").size(), 1u);
  EXPECT_EQ(capture_.with_text("File source " + std::to_string(handle) + " is stopped").size(), 1u);
  EXPECT_EQ(capture_.with_text("File source " + std::to_string(handle) + " is reading " + path).size(), 1u);
}

TEST_F(FileSourceTest, PacingFollowsCaptureTimeAndCommandsActDuringTheWait) {
  auto clock = std::make_shared<ManualClock>();
  // 100 ms, then a gap of an hour in capture time.
  auto path = capture({{5'000'000, bytes(1)}, {5'100'000, bytes(2)}, {5'110'000, bytes(3)}, {3'605'000'000, bytes(4)}});
  FileSourceConfig config{.path = path, .start_without_index = true, .speed = 100};
  auto r = replay(config, clock);
  auto& a = r.source.address;
  EXPECT_TRUE(ask(a, source::command::Resume{}).ok());

  // The first packet goes at once; the second waits for its 100 ms.
  ASSERT_TRUE(eventually([&] { return r.packets.len() == 1; }));
  ASSERT_TRUE(eventually([&] { return clock->waiting() == 1; }));
  clock->advance(50'000);
  // Each request makes the loop look at the waiting packet again.
  EXPECT_FALSE(ask(a, source::command::IsPaused{}));
  EXPECT_FALSE(ask(a, source::command::IsPaused{}));
  EXPECT_EQ(r.packets.len(), 1u);
  clock->advance(50'000);
  // The second, and the third (due within 20 ms of it), go out.
  ASSERT_TRUE(eventually([&] { return r.packets.len() == 3; }));

  // During the hour-long gap, the mailbox is served at once.
  ASSERT_TRUE(eventually([&] { return clock->waiting() == 1; }));
  EXPECT_FALSE(ask(a, source::command::IsPaused{}));
  EXPECT_TRUE(ask(a, source::command::Pause{}).ok());
  EXPECT_TRUE(ask(a, source::command::IsPaused{}));
  // The position is that of the last record read: the one waiting for its time.
  EXPECT_EQ(ask(a, source::command::GetSeekPosition{}), 3'600'000'000);
  // A resume re-anchors pacing: the waiting packet goes out at once.
  EXPECT_TRUE(ask(a, source::command::Resume{}).ok());
  ASSERT_TRUE(eventually([&] { return r.packets.len() == 4; }));
  EXPECT_TRUE(r.source.handle.wait().ok());
}

TEST_F(FileSourceTest, SpeedScalesTheWaitAndTheSlackSendsEarly) {
  struct Case {
    std::uint32_t speed;
    std::int64_t due;  // of a record captured 100 ms after the first
  };
  for (const Case& c : {Case{50, 200'000}, Case{100, 100'000}, Case{200, 50'000}}) {
    SCOPED_TRACE(c.speed);
    auto clock = std::make_shared<ManualClock>();
    auto path = capture({{5'000'000, bytes(1)}, {5'100'000, bytes(2)}});
    auto r = replay(FileSourceConfig{.path = path, .start_without_index = true, .speed = c.speed}, clock);
    auto& a = r.source.address;
    EXPECT_TRUE(ask(a, source::command::Resume{}).ok());
    ASSERT_TRUE(eventually([&] { return r.packets.len() == 1 && clock->waiting() == 1; }));
    // Just beyond the slack: a message wakes the loop, and the packet still waits.
    clock->advance(c.due - FileSource::kPacingSlackUs - 1);
    EXPECT_FALSE(ask(a, source::command::IsPaused{}));
    EXPECT_EQ(r.packets.len(), 1u);
    // Within the slack: the next wake-up sends it. That may be the loop's own
    // pass after the answer above, which ends the replay; so the wake-up is
    // posted without waiting for an answer that may never come.
    clock->advance(1);
    (void)a.blocking_do_send(source::command::IsPaused{});
    ASSERT_TRUE(eventually([&] { return r.packets.len() == 2; }));
    EXPECT_TRUE(r.source.handle.wait().ok());
  }
}

TEST_F(FileSourceTest, SignalStopsASourceThatWaitsForALongGap) {
  auto path = capture({{1'000'000, bytes(1)}, {900'000'000, bytes(2)}});
  FileSourceConfig config{.path = path, .start_without_index = true};
  auto r = replay(config);
  EXPECT_TRUE(ask(r.source.address, source::command::Resume{}).ok());
  ASSERT_TRUE(eventually([&] { return r.packets.len() == 1; }));
  ASSERT_TRUE(r.source.address.blocking_do_send(Signal::Terminate).ok());
  EXPECT_TRUE(r.source.handle.wait().ok());
  EXPECT_EQ(r.packets.len(), 1u);
}

// A subscriber with one mailbox slot, read on its own thread: the forwarding
// task finds the mailbox full at almost every packet, whether the reader keeps
// pace (the task offers again while it spins) or stalls (it waits for the
// slot). Every packet arrives once and in order. A stop asked for while the
// reader stalls ends the source without waiting for it.
TEST_F(FileSourceTest, ASubscriberWithOneSlotGetsEveryPacketInOrderOrIsLeftAtAStop) {
  constexpr std::size_t kRecords = 5000;
  constexpr std::size_t kStallAt = 2000;
  const auto path = (dir_ / "one-slot.pcap").string();
  test::write_capture(path, kRecords, [](std::size_t i) {
    return test::CaptureRecord{1'000'000 + static_cast<std::int64_t>(i),
                               {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}};
  });
  struct Case {
    const char* name;
    bool stop_during_stall;
  };
  for (const Case c : {Case{"to the end", false}, Case{"stopped while the reader stalls", true}}) {
    SCOPED_TRACE(c.name);
    auto made = FileSource::make(
        FileSourceConfig{.path = path, .start_without_index = true, .start_paused = true, .speed = 0});
    ASSERT_TRUE(made.ok());
    std::optional<Spawned<FileSource>> source;
    {
      auto guard = files_.enter();
      source.emplace(FileSource::run(std::move(made).value(), "file").value());
    }
    auto channel = BoundedChannel<Packet>::create(1);
    auto& tx = channel.first;
    auto& rx = channel.second;
    Recipient<Packet> subscriber(std::make_unique<RecipientProxy<Packet>>(tx, next_address_index()));
    (void)ask(source->address, Observer<Packet>::Register(subscriber));

    orvane::test::Latch stalled(1);
    orvane::test::Latch go_on(1);
    std::vector<std::size_t> got;
    auto take = [&got](const Packet& p) { got.push_back(p.payload()[0] | (std::size_t{p.payload()[1]} << 8)); };
    auto take_next = [&] {
      auto p = rx.blocking_recv();
      if (p) take(*p);
      return p.has_value();
    };
    std::thread reader([&] {
      while (got.size() < kStallAt && take_next()) {
      }
      stalled.count_down();
      go_on.wait();
      // Until the channel, closed once the source has ended, is drained.
      while (take_next()) {
      }
    });
    EXPECT_TRUE(ask(source->address, source::command::Resume{}).ok());
    stalled.wait();
    // The source runs on until the broadcaster and the mailbox are full.
    ASSERT_TRUE(eventually([&] { return tx.free_slots() == 0; }));
    if (c.stop_during_stall) {
      ASSERT_TRUE(source->address.blocking_do_send(Signal::Terminate).ok());
      EXPECT_TRUE(source->handle.wait().ok());
      rx.close();
      go_on.count_down();
    } else {
      go_on.count_down();
      EXPECT_TRUE(source->handle.wait().ok());
      rx.close();
    }
    reader.join();
    // A stop drops what the full mailbox could not take.
    EXPECT_EQ(got.size(), c.stop_during_stall ? kStallAt + 1 : kRecords);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i) << "packet " << i;
  }
}

TEST_F(FileSourceTest, IndexLengthSeekAndTheirErrors) {
  std::vector<test::CaptureRecord> records;
  for (int i = 0; i <= 21; ++i) records.push_back({1'000'000 + i * 500'000, bytes(static_cast<std::uint8_t>(i))});
  auto path = capture(records);  // 1.0 s to 11.5 s

  // Without an index: NotIndexed, and the seek still sets the position.
  {
    auto r = replay(FileSourceConfig{.path = path, .start_without_index = true, .speed = 0});
    auto& a = r.source.address;
    auto length = ask(a, source::command::GetLength{});
    ASSERT_FALSE(length.ok());
    EXPECT_EQ(report(length.error()), "data file has not been indexed");
    EXPECT_FALSE(ask(a, source::command::Seek{0}).ok());
    EXPECT_EQ(ask(a, source::command::GetSeekPosition{}), 0);
    (void)a.blocking_do_send(Signal::Terminate);
    EXPECT_TRUE(r.source.handle.wait().ok());
  }
  auto r = replay(FileSourceConfig{.path = path, .speed = 0});
  auto& a = r.source.address;
  ASSERT_TRUE(eventually([&] { return !capture_.with_text("Finished indexing the file").empty(); }));
  EXPECT_EQ(ask(a, source::command::GetLength{}).value(), 10'500'000);

  struct Case {
    std::int64_t position;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {5'000'000, ""},
      {-1'000'000, "could not seek in the data file: could not find the specified timestamp"},
      {20'000'000, "could not seek in the data file: could not find the specified timestamp"},
      {std::numeric_limits<std::int64_t>::max(), "could not seek in the data file: could not find the specified timestamp"},
  };
  for (const auto& c : cases) {
    auto result = ask(a, source::command::Seek{c.position});
    EXPECT_EQ(result.ok() ? std::string() : report(result.error()), c.error) << c.position;
    EXPECT_EQ(ask(a, source::command::GetSeekPosition{}), c.position);
  }
  // After the seek to 5 s, the replay continues with the record at 6.0 s.
  EXPECT_TRUE(ask(a, source::command::Seek{5'000'000}).ok());
  EXPECT_TRUE(ask(a, source::command::Resume{}).ok());
  EXPECT_TRUE(r.source.handle.wait().ok());
  auto first = r.packets.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->timestamp(), 6'000'000);
}

// A seek during a paced replay re-anchors pacing: the record it lands on goes
// out at once instead of waiting for its distance from the old anchor.
TEST_F(FileSourceTest, ASeekDuringPacedReplaySendsTheNextRecordAtOnce) {
  auto clock = std::make_shared<ManualClock>();
  std::vector<test::CaptureRecord> records;
  for (int i = 0; i <= 10; ++i) records.push_back({1'000'000 + i * 1'000'000, bytes(static_cast<std::uint8_t>(i))});
  auto r = replay(FileSourceConfig{.path = capture(records), .speed = 100}, clock);
  auto& a = r.source.address;
  ASSERT_TRUE(eventually([&] { return !capture_.with_text("Finished indexing the file").empty(); }));
  EXPECT_TRUE(ask(a, source::command::Resume{}).ok());
  ASSERT_TRUE(eventually([&] { return r.packets.len() == 1 && clock->waiting() == 1; }));
  EXPECT_TRUE(ask(a, source::command::Seek{5'000'000}).ok());
  ASSERT_TRUE(eventually([&] { return r.packets.len() == 2; })) << "the record after the seek waits for the old anchor";
  (void)r.packets.try_recv();
  EXPECT_EQ(r.packets.try_recv()->timestamp(), 6'000'000);
  (void)a.blocking_do_send(Signal::Terminate);
  EXPECT_TRUE(r.source.handle.wait().ok());
}

TEST_F(FileSourceTest, UpdateKeepsThePath) {
  auto path = capture({{1'000'000, bytes(1)}});
  auto r = replay(FileSourceConfig{.path = path, .start_without_index = true});
  auto& a = r.source.address;
  auto refused = ask(a, source::command::UpdateFileSource{FileSourceConfig{.path = path + "x"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(report(refused.error()), "update path is not allowed, please delete the source and create a new one");
  EXPECT_TRUE(ask(a, source::command::UpdateFileSource{FileSourceConfig{.path = path, .speed = 200}}).ok());
  (void)a.blocking_do_send(Signal::Terminate);
  EXPECT_TRUE(r.source.handle.wait().ok());
}

TEST_F(FileSourceTest, RestartReplaysAgain) {
  auto path = capture({{1'000'000, bytes(1)}, {1'000'010, bytes(2)}});
  auto r = replay(FileSourceConfig{.path = path, .start_without_index = true, .auto_restart = true, .speed = 0});
  auto& a = r.source.address;
  const auto stopped_line = "File source " + std::to_string(a.index()) + " is stopped";
  const auto restart_line = "Restart file source " + std::to_string(a.index());
  std::size_t received = 0;
  auto take = [&] {
    while (r.packets.try_recv()) ++received;
    return received;
  };
  EXPECT_TRUE(ask(a, source::command::Resume{}).ok());
  // Beyond one pass of two packets: the capture was rewound and played again.
  ASSERT_TRUE(eventually([&] { return take() >= 6 && capture_.with_text(restart_line).size() >= 2; }));

  // Stop rewinds a restarting source instead of ending it: a request posted
  // after it is still answered, and the replay goes on.
  ASSERT_TRUE(a.blocking_do_send(Signal::Stop).ok());
  auto posted = a.blocking_send(source::command::IsPaused{});
  ASSERT_TRUE(posted.ok()) << "the Stop ended the source";
  auto answer = posted.value().blocking_recv();
  ASSERT_TRUE(answer.ok()) << "the Stop ended the source";
  EXPECT_FALSE(answer.value());
  const auto at_stop = take();
  ASSERT_TRUE(eventually([&] { return take() >= at_stop + 6; }));
  EXPECT_FALSE(r.source.handle.is_finished());
  EXPECT_TRUE(capture_.with_text(stopped_line).empty());

  // Terminate ends it, and only Terminate: one stop, without error, and never
  // the end of the capture. Paused first, so that no restart report crowds the
  // supervisor's small channel.
  EXPECT_TRUE(ask(a, source::command::Pause{}).ok());
  auto reports = supervise(a, 4);
  ASSERT_TRUE(a.blocking_do_send(Signal::Terminate).ok());
  EXPECT_TRUE(r.source.handle.wait().ok());
  std::optional<SupervisionEvent<FileSource>> last;
  while (auto ev = reports.try_recv()) last = std::move(ev);
  ASSERT_TRUE(last.has_value());
  auto* terminated = std::get_if<SupervisionEvent<FileSource>::Terminated>(&last->event);
  ASSERT_NE(terminated, nullptr);
  EXPECT_FALSE(terminated->error.has_value()) << report(*terminated->error);
  EXPECT_EQ(capture_.with_text(stopped_line).size(), 1u);
  EXPECT_TRUE(capture_.with_text("Reached the end of file").empty());
}

// A restart re-anchors pacing: the first record of the new pass goes out at
// once, and the next one waits again for its distance from it.
TEST_F(FileSourceTest, ARestartedPassIsPacedAgain) {
  auto clock = std::make_shared<ManualClock>();
  auto path = capture({{5'000'000, bytes(1)}, {5'100'000, bytes(2)}});
  auto r = replay(FileSourceConfig{.path = path, .start_without_index = true, .auto_restart = true, .speed = 100},
                  clock);
  auto& a = r.source.address;
  EXPECT_TRUE(ask(a, source::command::Resume{}).ok());
  ASSERT_TRUE(eventually([&] { return r.packets.len() == 1 && clock->waiting() == 1; }));
  clock->advance(100'000);
  // The second record, then the first again after the restart, at once.
  ASSERT_TRUE(eventually([&] { return r.packets.len() == 3 && clock->waiting() == 1; }))
      << "the second pass was not paced; " << r.packets.len() << " packets";
  EXPECT_EQ(r.packets.len(), 3u);
  clock->advance(100'000);
  // Then the second record, and the next pass begins at once.
  ASSERT_TRUE(eventually([&] { return r.packets.len() >= 4; }));
  (void)a.blocking_do_send(Signal::Terminate);
  EXPECT_TRUE(r.source.handle.wait().ok());
  std::vector<std::uint8_t> firsts;
  while (auto p = r.packets.try_recv()) firsts.push_back(p->payload()[0]);
  ASSERT_GE(firsts.size(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(firsts.begin(), firsts.begin() + 4), (std::vector<std::uint8_t>{1, 2, 1, 2}));
}

// What the supervisor hears of a replay: a record that fails a length check
// is one Error report and the replay goes on; the end of the capture is
// Stopping, Stopped, then a Terminated report without error.
TEST_F(FileSourceTest, ABadRecordAndTheEndAreReportedToTheSupervisor) {
  auto file = test::capture_bytes({{1'000'000, bytes(1)}, {1'000'001, bytes(2)}, {1'000'002, bytes(3)}});
  // The second record's orig_len one below its incl_len.
  const std::size_t second = pcap::GLOBAL_HEADER_SIZE + pcap::RECORD_HEADER_SIZE + test::udp_frame(bytes(1), 0).size();
  file[second + 12] = static_cast<std::uint8_t>(file[second + 8] - 1);
  const auto path = (dir_ / "bad-record.pcap").string();
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  auto r = replay(FileSourceConfig{.path = path, .start_without_index = true, .speed = 0});
  auto& a = r.source.address;
  auto reports = supervise(a, 16);
  EXPECT_TRUE(ask(a, source::command::Resume{}).ok());
  EXPECT_TRUE(r.source.handle.wait().ok());

  std::vector<std::string> heard;
  while (auto ev = reports.try_recv()) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, SupervisionEvent<FileSource>::Error>) {
            heard.push_back("error: " + report(e.error));
          } else if constexpr (std::is_same_v<E, SupervisionEvent<FileSource>::StateChanged>) {
            heard.push_back("state " + std::to_string(static_cast<int>(e.state)));
          } else if constexpr (std::is_same_v<E, SupervisionEvent<FileSource>::Terminated>) {
            heard.push_back(e.error ? "terminated: " + report(*e.error) : "terminated");
          }
        },
        ev->event);
  }
  const std::vector<std::string> expected = {
      "error: could not get packet from the file reader: invalid field value: incl_len > orig_len",
      "state " + std::to_string(static_cast<int>(ActorState::Stopping)),
      "state " + std::to_string(static_cast<int>(ActorState::Stopped)), "terminated"};
  EXPECT_EQ(heard, expected);
  std::vector<std::uint8_t> firsts;
  while (auto p = r.packets.try_recv()) firsts.push_back(p->payload()[0]);
  EXPECT_EQ(firsts, (std::vector<std::uint8_t>{1, 3}));
}

// At speed 0 without a subscriber, no step of the replay ever has to wait: a
// million records must not deepen the stack record by record (which only the
// sanitizer build shows, as the optimizer hides it elsewhere).
TEST_F(FileSourceTest, AMillionRecordsAtFullSpeedWithoutSubscribers) {
  const auto path = (dir_ / "million.pcap").string();
  test::write_capture(path, 1'000'000, [](std::size_t i) {
    return test::CaptureRecord{1'000'000 + static_cast<std::int64_t>(i), {}};
  });
  auto made = FileSource::make(FileSourceConfig{.path = path, .start_without_index = true, .speed = 0});
  ASSERT_TRUE(made.ok());
  std::optional<Spawned<FileSource>> source;
  {
    auto guard = files_.enter();
    source.emplace(FileSource::run(std::move(made).value(), "file").value());
  }
  EXPECT_TRUE(source->handle.wait().ok());
  EXPECT_EQ(capture_.with_text("Reached the end of file").size(), 1u);
  EXPECT_EQ(capture_.with_text("File source " + std::to_string(source->address.index()) + " is stopped").size(), 1u);
}

/// A capture in memory whose second read of records, the first read-ahead,
/// returns only once the test opens the gate.
class GatedReadAhead final : public ByteSource {
 public:
  explicit GatedReadAhead(std::vector<std::uint8_t> bytes) : inner_(std::move(bytes)) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    const bool gated = inner_.position() >= pcap::FIRST_RECORD_OFFSET && ++record_reads_ == 2;
    auto r = inner_.read(out);
    if (gated) {
      // The bytes are read; the read returns when the gate opens.
      waiting.count_down();
      open.wait();
    }
    return r;
  }
  Result<void, IoError> seek(std::uint64_t offset) override { return inner_.seek(offset); }
  Result<std::uint64_t, IoError> size() override { return inner_.size(); }

  orvane::test::Latch waiting{1};
  orvane::test::Latch open{1};

 private:
  MemorySource inner_;
  int record_reads_ = 0;  // reads never overlap
};

// A seek that arrives while the next half of the capture is being read waits
// for that read and drops its bytes: the replay goes on from the position.
TEST_F(FileSourceTest, ASeekWaitsForTheReadAheadAndDropsIt) {
  const auto path = (dir_ / "halves.pcap").string();
  // 1,500 records of about 1 KiB, 10 ms apart: three read halves.
  test::write_capture(path, 1500, [](std::size_t i) {
    return test::CaptureRecord{1'000'000 + static_cast<std::int64_t>(i) * 10'000,
                               std::vector<std::uint8_t>(1000, static_cast<std::uint8_t>(i))};
  });
  std::ifstream in(path, std::ios::binary);
  auto gated = std::make_unique<GatedReadAhead>(
      std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  GatedReadAhead& gate = *gated;
  auto reader = PcapReader::from_source(std::move(gated));
  ASSERT_TRUE(reader.ok());
  auto made = FileSource::make(FileSourceConfig{.path = path, .start_paused = true, .speed = 0}, std::move(reader).value());
  std::optional<Spawned<FileSource>> source;
  {
    auto guard = files_.enter();
    source.emplace(FileSource::run(std::move(made), "file").value());
  }
  auto& a = source->address;
  // A subscriber that does not read yet: the replay waits for room, serving its mailbox.
  auto [tx, packets] = BoundedChannel<Packet>::create(16);
  {
    Recipient<Packet> r(std::make_unique<RecipientProxy<Packet>>(std::move(tx), next_address_index()));
    ASSERT_TRUE(a.blocking_send(Observer<Packet>::Register(r)).value().blocking_recv().ok());
  }
  ASSERT_TRUE(eventually([&] { return !capture_.with_text("Finished indexing the file").empty(); }));
  ASSERT_TRUE(ask(a, source::command::Resume{}).ok());
  gate.waiting.wait();
  auto sought = a.blocking_send(source::command::Seek{10'000'000});
  ASSERT_TRUE(sought.ok());
  gate.open.count_down();
  EXPECT_TRUE(sought.value().blocking_recv().value().ok());

  std::vector<std::int64_t> times;
  while (auto p = packets.blocking_recv()) times.push_back(p->timestamp());
  EXPECT_TRUE(source->handle.wait().ok());
  // Records from the start until the seek, then every record from 11 s on.
  const auto jump = std::find(times.begin(), times.end(), 11'000'000);
  ASSERT_NE(jump, times.end());
  ASSERT_GT(jump - times.begin(), 0);
  for (auto it = times.begin(); it != jump; ++it) EXPECT_EQ(*it, 1'000'000 + (it - times.begin()) * 10'000);
  ASSERT_EQ(times.end() - jump, 500);
  for (auto it = jump; it != times.end(); ++it) EXPECT_EQ(*it, 11'000'000 + (it - jump) * 10'000);
}

/// A capture in memory whose first read of records is held up, as by a file
/// system that stopped answering, until the test lets it go on.
class HeldRead final : public ByteSource {
 public:
  HeldRead(std::vector<std::uint8_t> bytes, std::shared_ptr<orvane::test::HeldCall> held)
      : inner_(std::move(bytes)), held_(std::move(held)) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    if (inner_.position() >= pcap::FIRST_RECORD_OFFSET && !was_held_) {
      was_held_ = true;
      held_->hold();
    }
    return inner_.read(out);
  }
  Result<void, IoError> seek(std::uint64_t offset) override { return inner_.seek(offset); }
  Result<std::uint64_t, IoError> size() override { return inner_.size(); }

 private:
  MemorySource inner_;
  std::shared_ptr<orvane::test::HeldCall> held_;
  bool was_held_ = false;
};

// The source goes on serving its mailbox while a read is held up in the
// kernel: it answers, and a Signal stops it without waiting for the read.
TEST_F(FileSourceTest, AReadHeldUpInTheKernelHoldsUpNeitherQueriesNorTheStop) {
  auto gates = std::make_shared<orvane::test::HeldCall>();
  auto reader = PcapReader::from_source(std::make_unique<HeldRead>(
      test::capture_bytes({{1'000'000, bytes(1)}, {1'000'100, bytes(2)}}), gates));
  ASSERT_TRUE(reader.ok());
  FileSourceConfig config{.path = (dir_ / "held.pcap").string(), .start_without_index = true, .speed = 0};
  auto made = FileSource::make(std::move(config), std::move(reader).value());
  std::optional<Spawned<FileSource>> source;
  {
    auto guard = files_.enter();
    source.emplace(FileSource::run(std::move(made), "file").value());
  }
  gates->entered.wait();
  EXPECT_FALSE(ask(source->address, source::command::IsPaused{}));
  ASSERT_TRUE(source->address.blocking_do_send(Signal::Terminate).ok());
  EXPECT_TRUE(source->handle.wait().ok());

  gates->release.count_down();
  gates->left.wait();
}

/// A capture whose header reads and whose records never do.
class FailingRecords final : public ByteSource {
 public:
  explicit FailingRecords(std::vector<std::uint8_t> bytes) : inner_(std::move(bytes)) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    if (inner_.position() >= pcap::FIRST_RECORD_OFFSET) return err(IoError(std::make_error_code(std::errc::io_error)));
    return inner_.read(out);
  }
  Result<void, IoError> seek(std::uint64_t offset) override { return inner_.seek(offset); }
  Result<std::uint64_t, IoError> size() override { return inner_.size(); }

 private:
  MemorySource inner_;
};

// A restart that found no packet, and a read that keeps failing, wait for the
// replay clock instead of spinning; the supervisor given before the start
// sees every report, the last one included.
TEST_F(FileSourceTest, EmptyCapturesAndFailingReadsWaitInsteadOfSpinning) {
  struct Case {
    const char* name;
    bool failing;
  };
  for (const Case& c : {Case{"empty capture", false}, Case{"failing reads", true}}) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    auto clock = std::make_shared<ManualClock>();
    auto file = test::capture_bytes(c.failing ? std::vector<test::CaptureRecord>{{1'000'000, bytes(1)}}
                                               : std::vector<test::CaptureRecord>{});
    auto reader = PcapReader::from_source(c.failing ? std::unique_ptr<ByteSource>(new FailingRecords(file))
                                                    : std::unique_ptr<ByteSource>(new MemorySource(file)));
    ASSERT_TRUE(reader.ok());
    FileSourceConfig config{.path = "memory.pcap", .start_without_index = true, .auto_restart = true, .speed = 0};
    auto source = FileSource::make(config, std::move(reader).value(), clock);
    // Named, not bound: a lambda below reads the channel (clang 14 cannot capture bindings).
    auto created = Recipient<SupervisionEvent<FileSource>>::create();
    auto& supervisor = created.first;
    auto& reports = created.second;
    std::optional<Spawned<FileSource>> running;
    {
      auto guard = files_.enter();
      running.emplace(FileSource::create("file", supervisor, [&](auto&) { return std::move(source); }).value());
    }
    const std::string error_report = report(FileSourceError::get_packet_error(
        FileReaderError::io(IoError(std::make_error_code(std::errc::io_error)))));
    std::vector<std::string> seen;
    // Rounds so far: restarts of the empty capture, read errors reported to the supervisor.
    auto count = [&]() -> std::size_t {
      while (auto ev = reports.try_recv()) {
        if (auto* e = std::get_if<SupervisionEvent<FileSource>::Error>(&ev->event)) seen.push_back(report(e->error));
        if (std::holds_alternative<SupervisionEvent<FileSource>::Terminated>(ev->event)) seen.push_back("terminated");
      }
      if (!c.failing) return capture_.with_text("Restart file source").size();
      return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), error_report));
    };
    // One round, then the source waits for the replay clock: the count stays
    // put however long the test looks, since only the clock moves it on.
    ASSERT_TRUE(eventually([&] { return count() == 1 && clock->waiting() == 1; })) << ::testing::PrintToString(seen);
    EXPECT_EQ(count(), 1u);
    clock->advance(FileSource::kIdleHoldUs);
    ASSERT_TRUE(eventually([&] { return count() == 2 && clock->waiting() == 1; }));
    EXPECT_EQ(count(), 2u);

    ASSERT_TRUE(running->address.blocking_do_send(Signal::Terminate).ok());
    EXPECT_TRUE(running->handle.wait().ok());
    ASSERT_TRUE(eventually([&] {
      count();
      return !seen.empty() && seen.back() == "terminated";
    }));
    EXPECT_EQ(count(), 2u);
  }
}

// The index walk opens the capture a second time; a path that is no regular
// file there (a FIFO nobody writes, whose open would wait for a writer) is
// refused at once, the source goes on unindexed, and a walk that could not
// open may be started again.
TEST_F(FileSourceTest, AnIndexWalkOnNoRegularFileIsRefusedAtOnce) {
  const auto fifo = (dir_ / "index.pcap").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const test::WriterAtExit release(fifo);
  // The replay reads from memory; only the index walk opens the path.
  auto reader = PcapReader::from_source(
      std::make_unique<MemorySource>(test::capture_bytes({{1'000'000, bytes(1)}, {1'000'100, bytes(2)}})));
  ASSERT_TRUE(reader.ok());
  auto made = FileSource::make(FileSourceConfig{.path = fifo, .start_paused = true, .speed = 0}, std::move(reader).value());
  std::optional<Spawned<FileSource>> source;
  {
    auto guard = files_.enter();
    source.emplace(FileSource::run(std::move(made), "file").value());
  }
  auto& a = source->address;
  const auto failed = "Could not index file source " + std::to_string(a.index()) + ": could not open data file " +
                      fifo + ": not a regular file";

  for (std::size_t walk = 1; walk <= 2; ++walk) {
    SCOPED_TRACE(walk);
    ASSERT_TRUE(eventually([&] { return capture_.with_text(failed).size() == walk; })) << "the walk waits";
    // The source answers, unindexed.
    auto reply = a.blocking_send(source::command::GetLength{}).value();
    std::optional<Result<Result<std::int64_t, SourceError>, RecvError>> length;
    ASSERT_TRUE(eventually([&] { return (length = reply.try_recv()).has_value(); })) << "the source is held up";
    ASSERT_TRUE(length->ok());
    EXPECT_FALSE(length->value().ok());
    // The failure is handled on the source, which may start a new walk.
    if (walk == 1) {
      ASSERT_TRUE(a.blocking_do_send(source::command::StartIndexing{}).ok());
    }
  }
  ASSERT_TRUE(a.blocking_do_send(Signal::Terminate).ok());
  EXPECT_TRUE(source->handle.wait().ok());
}

TEST_F(FileSourceTest, OpeningFailuresGiveTheirReports) {
  auto short_file = (dir_ / "short.pcap").string();
  {
    std::FILE* f = std::fopen(short_file.c_str(), "wb");
    std::fputs("tiny", f);
    std::fclose(f);
  }
  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {(dir_ / "missing.pcap").string(),
       "could not create file reader: could not open data file " + (dir_ / "missing.pcap").string() + ": "},
      {short_file, "could not create file reader: could not read data file"},
  };
  for (const auto& c : cases) {
    auto made = FileSource::make(FileSourceConfig{.path = c.path});
    ASSERT_FALSE(made.ok());
    EXPECT_TRUE(report(made.error()).starts_with(c.prefix)) << report(made.error());
  }
}

}  // namespace
}  // namespace orvane
