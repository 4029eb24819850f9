// The source manager: the source set following the configured list, handles,
// events, look-ups, listeners, supervision and the stop rule.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <regex>
#include <thread>

#include "capture_writer.hpp"
#include "fifo.hpp"
#include "orvane/logging/capture.hpp"
#include "orvane/source/pcap/byte_source.hpp"
#include "orvane/source/network/network_source.hpp"
#include "orvane/source_manager/source_manager.hpp"
#include "orvane/test/eventually.hpp"
#include "orvane/test/held_call.hpp"
#include "orvane/test/latch.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

using test::eventually;

std::string describe(const SourceManagerEvent& e) {
  if (auto* a = std::get_if<SourceManagerEvent::SourceAdded>(&e.event)) {
    return std::string(a->address.kind() == SourceAddress::Kind::Network ? "added network " : "added file ") +
           std::to_string(a->handle);
  }
  if (auto* t = std::get_if<SourceManagerEvent::SourceTerminated>(&e.event)) {
    return "terminated " + std::to_string(t->handle);
  }
  return "updated " + std::to_string(std::get<SourceManagerEvent::SourceUpdated>(e.event).handle);
}

/// Holds a runtime's only worker until released: what is posted meanwhile is
/// all there when the actors on it run again, and they run through it in one go.
class HeldRuntime {
 public:
  explicit HeldRuntime(Runtime& rt) {
    task_ = rt.spawn(hold(&held_, gate_.get_future().share()));
    held_.wait();
  }
  ~HeldRuntime() {
    gate_.set_value();
    (void)task_.wait();
  }
  HeldRuntime(const HeldRuntime&) = delete;
  HeldRuntime& operator=(const HeldRuntime&) = delete;

 private:
  static Task<void> hold(orvane::test::Latch* held, std::shared_future<void> gate) {
    held->count_down();
    gate.wait();
    co_return;
  }
  orvane::test::Latch held_{1};
  std::promise<void> gate_;
  JoinHandle<void> task_;
};

class SourceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_filter("debug");
    dir_ = std::filesystem::temp_directory_path() / ("orvane-sources-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    start_manager();
  }
  void TearDown() override {
    stop_manager();
    log::set_filter("info");
    std::filesystem::remove_all(dir_);
  }

  void start_manager() {
    auto guard = rt_.enter();
    // Roomy, so that a test reading events only afterwards never holds the manager up.
    auto [tx, reader] = BoundedChannel<SourceManagerEvent>::create(1024);
    Recipient<SourceManagerEvent> events(std::make_unique<RecipientProxy<SourceManagerEvent>>(tx, next_address_index()));
    events_.emplace(std::move(reader));
    seen_.clear();
    SourceManager value;
    register_observer(value.observers(ObserversOf<SourceManagerEvent>{}), events);
    manager_.emplace(SourceManager::run(std::move(value), "sources").value());
  }
  /// Stops the manager; true when it ended (a stop that hangs is left behind).
  bool stop_manager() {
    if (!manager_ || manager_->handle.is_finished()) return true;
    (void)manager_->address.blocking_do_send(Signal::Terminate);
    if (!eventually([&] { return manager_->handle.is_finished(); })) return false;
    return manager_->handle.wait().ok();
  }

  std::string capture(int packets, const std::string& name = "") {
    std::vector<test::CaptureRecord> records;
    for (int i = 0; i < packets; ++i) records.push_back({1'000'000 + i, {static_cast<std::uint8_t>(i)}});
    auto path = (dir_ / (name.empty() ? "c" + std::to_string(counter_++) + ".pcap" : name)).string();
    test::write_capture(path, records);
    return path;
  }

  Result<void, SourceManagerError> update(const std::string& text) {
    return manager_->address.blocking_send(source_manager::command::Update{text}).value().blocking_recv().value();
  }
  Result<void, SourceManagerError> listen(const Recipient<Packet>& recipient) {
    return manager_->address.blocking_send(source_manager::command::ListenPacket{recipient})
        .value()
        .blocking_recv()
        .value();
  }
  std::vector<std::uint64_t> handles() {
    return manager_->address.blocking_send(source_manager::command::GetSourceHandles{}).value().blocking_recv().value();
  }
  /// Events received so far (waits briefly for `at_least`).
  std::vector<std::string> events(std::size_t at_least = 0) {
    eventually([&] {
      while (auto e = events_->try_recv()) seen_.push_back(describe(*e));
      return seen_.size() >= at_least;
    });
    return seen_;
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  log::CaptureSink capture_;
  Runtime rt_{Runtime::Options{"sdk-test", 2}};
  std::optional<Spawned<SourceManager>> manager_;
  std::optional<BoundedChannel<SourceManagerEvent>::Receiver> events_;
  std::vector<std::string> seen_;
};

TEST_F(SourceManagerTest, SourcesFollowTheListWithHandlesAndEvents) {
  auto file = capture(100000);
  const std::string network = "[[source]]\ntype = \"network\"\nip = \"127.0.0.1\"\nport = 0\n";
  const std::string text = "allow_no_source = true\n" + network + network +
                           "[[source]]\ntype = \"file\"\npath = \"" + file + "\"\nstart_paused = true\n";
  ASSERT_TRUE(update(text).ok());
  auto first = handles();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  auto ev = events(3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_TRUE(ev[0].starts_with("added network"));
  EXPECT_TRUE(ev[1].starts_with("added network"));
  EXPECT_TRUE(ev[2].starts_with("added file"));
  const auto file_handle = std::stoull(ev[2].substr(std::string("added file ").size()));

  // The same list again: new network sources, the file source kept and updated.
  ASSERT_TRUE(update(text).ok());
  auto second = handles();
  ASSERT_EQ(second.size(), 3u);
  EXPECT_TRUE(std::find(second.begin(), second.end(), file_handle) != second.end());
  EXPECT_GT(second[0], first[1]);  // fresh handles for the network sources
  auto after = events(3 + 2 + 1 + 2);
  EXPECT_TRUE(std::find(after.begin(), after.end(), "updated " + std::to_string(file_handle)) != after.end());

  auto found = manager_->address.blocking_send(source_manager::command::GetSourceByHandle{file_handle})
                   .value()
                   .blocking_recv()
                   .value();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->index(), file_handle);
  EXPECT_EQ(found->kind(), SourceAddress::Kind::File);
  // No source ever gets the largest handle: the ids count up from 1.
  constexpr std::uint64_t kNoSuchHandle = std::numeric_limits<std::uint64_t>::max();
  auto missing =
      manager_->address.blocking_send(source_manager::command::GetSourceByHandle{kNoSuchHandle}).value().blocking_recv().value();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(report(missing.error()), "could not find a source with handle 18446744073709551615");

  // An empty list removes everything.
  ASSERT_TRUE(update("source = []").ok());
  EXPECT_TRUE(handles().empty());
}

TEST_F(SourceManagerTest, UpdateFailuresAndSkippedEntries) {
  struct Case {
    std::string text;
    std::string error_prefix;  // empty: success
  };
  const std::string missing = (dir_ / "missing.pcap").string();
  const Case cases[] = {
      {"allow_no_source = \"yes\"", "could not parse the config: "},
      {"[[source]]\ntype = \"Network\"", "could not parse the config: "},
      {"[[source]]\ntype = \"network\"\nmulticast_group = \"239.1.2.3\"",
       "could not start network source: invalid config: ip must be specified for multicast"},
      {"[[source]]\ntype = \"file\"\npath = \"" + missing + "\"",
       "could not start file source: could not create file reader: could not open data file " + missing + ": "},
      {"[[source]]\ntype = \"file\"\npath = \"" + (dir_ / "a.PCAP").string() + "\"", ""},
  };
  for (const auto& c : cases) {
    auto result = update(c.text);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(result.ok()) << c.text;
    } else {
      ASSERT_FALSE(result.ok()) << c.text;
      EXPECT_TRUE(report(result.error()).starts_with(c.error_prefix)) << report(result.error());
    }
  }
  EXPECT_TRUE(handles().empty());
}

// The extension is that of the path's last component, which a trailing
// separator does not change: such an entry is tried, and its open fails.
TEST_F(SourceManagerTest, ATrailingSeparatorDoesNotHideTheExtension) {
  const std::string path = capture(1) + "/";
  auto result = update("allow_no_source = true\n[[source]]\ntype = \"file\"\npath = \"" + path + "\"\n");
  ASSERT_FALSE(result.ok()) << "the entry was skipped as if it had no pcap extension";
  EXPECT_TRUE(report(result.error())
                  .starts_with("could not start file source: could not create file reader: could not open data file " +
                               path + ": "))
      << report(result.error());
}

TEST_F(SourceManagerTest, FailedUpdateKeepsWhatItStartedInTheTable) {
  auto file = capture(100000);
  const std::string text = "allow_no_source = true\n[[source]]\ntype = \"file\"\npath = \"" + file +
                           "\"\nstart_paused = true\n[[source]]\ntype = \"network\"\nmulticast_group = \"239.1.2.3\"\n";
  ASSERT_FALSE(update(text).ok());
  // The file source created before the failing entry is still reachable.
  EXPECT_EQ(handles().size(), 1u);
}

// The first failing entry ends the update with its error: the entries after
// it are not looked at, even when they would succeed.
TEST_F(SourceManagerTest, TheFirstFailingEntryEndsTheUpdate) {
  const std::string network = "[[source]]\ntype = \"network\"\nip = \"127.0.0.1\"\nport = 0\n";
  const std::string missing = (dir_ / "missing.pcap").string();
  const std::string text = "allow_no_source = true\n" + network + network + "[[source]]\ntype = \"file\"\npath = \"" +
                           missing + "\"\n" + network + network;
  auto result = update(text);
  ASSERT_FALSE(result.ok()) << "a later entry hid the failure";
  EXPECT_TRUE(report(result.error()).starts_with("could not start file source: ")) << report(result.error());
  EXPECT_EQ(handles().size(), 2u);
  const auto ev = events(2);
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const auto& e) { return e.starts_with("added network"); }), 2);
}

TEST_F(SourceManagerTest, EndedSourcesAreRemovedAndTheLastOneStopsTheManager) {
  // Many short captures end while the manager is busy: no termination report
  // may be lost, also from a capture without records, which can end before
  // the manager has finished adding it.
  std::string text;
  for (int i = 0; i < 20; ++i) {
    text += "[[source]]\ntype = \"file\"\nspeed = 0\nstart_without_index = true\npath = \"" +
            capture(i % 2 == 0 ? 3 : 0) + "\"\n";
  }
  ASSERT_TRUE(update(text).ok());
  // With allow_no_source false, the manager stops once the last source ended.
  EXPECT_TRUE(manager_->handle.wait().ok());
  auto ev = events(40);
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](auto& e) { return e.starts_with("terminated"); }), 20);
  EXPECT_EQ(capture_.with_text(" terminated").size(), 20u);
}

TEST_F(SourceManagerTest, ListenersReachTheSources) {
  const std::string text = "allow_no_source = true\n[[source]]\ntype = \"network\"\nip = \"127.0.0.1\"\nport = 0\n";
  ASSERT_TRUE(update(text).ok());
  auto [packets, reader] = Recipient<Packet>::create();
  ASSERT_TRUE(manager_->address.blocking_send(source_manager::command::ListenPacket{packets})
                  .value()
                  .blocking_recv()
                  .value()
                  .ok());
  auto [info, info_reader] = Recipient<BasicSensorInfo>::create();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(manager_->address.blocking_send(source_manager::command::ListenBasicSensorInfo{info})
                    .value()
                    .blocking_recv()
                    .value()
                    .ok());
  }
  ASSERT_TRUE(manager_->address.blocking_send(source_manager::command::UnlistenBasicSensorInfo{info})
                  .value()
                  .blocking_recv()
                  .value()
                  .ok());
  // The manager forwards the subscription without waiting for the source to take it.
  const std::string registered = "Register Actor " + std::to_string(packets.index()) + " as observer";
  EXPECT_TRUE(eventually([&] { return !capture_.with_text(registered).empty(); }));
  EXPECT_EQ(capture_.with_text(registered).size(), 1u);
}

// A subscriber that stops reading holds its source up, but never the source's
// stop: a source waiting for room in its broadcaster still takes its Signal,
// and what is queued for the subscriber that does not read is dropped.
TEST_F(SourceManagerTest, StopsCompleteWhileASubscriberDoesNotRead) {
  // How many packets each kind of source queues: a file source's queue follows
  // its pacing, here set by an update while it is paused.
  struct Case {
    const char* name;
    bool network;
    std::uint32_t speed;
    std::size_t queued;
  };
  const Case cases[] = {
      {"network source", true, 0, NetworkSource::kQueuedPackets},
      {"unpaced file source", false, 0, FileSource::kUnpacedQueuedPackets},
      {"paced file source", false, 100, FileSource::kPacedQueuedPackets},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool network = c.network;
    if (!std::exchange(first, false)) start_manager();
    // More packets than the source can hold for its subscribers, all due at once.
    const std::string path = network ? "" : capture(static_cast<int>(8 + 1 + c.queued + 40));
    const auto file_entry = [&](std::uint32_t speed) {
      return "[[source]]\ntype = \"file\"\nspeed = " + std::to_string(speed) +
             "\nstart_paused = true\nstart_without_index = true\npath = \"" + path + "\"\n";
    };
    const std::string entry = network ? "[[source]]\ntype = \"network\"\nip = \"127.0.0.1\"\nport = 0\n" : file_entry(0);
    ASSERT_TRUE(update("allow_no_source = true\n" + entry).ok());
    if (!network && c.speed != 0) ASSERT_TRUE(update("allow_no_source = true\n" + file_entry(c.speed)).ok());
    const auto all = handles();
    ASSERT_EQ(all.size(), 1u);
    const auto handle = all[0];
    const std::string kind = network ? "Network source " : "File source ";
    std::uint16_t port = 0;
    if (network) {
      ASSERT_TRUE(eventually([&] {
        auto lines = capture_.with_text(kind + std::to_string(handle) + " is listening on 127.0.0.1:");
        if (lines.empty()) return false;
        std::smatch m;
        static const std::regex re(":(\\d+)$");
        if (!std::regex_search(lines[0].text, m, re)) return false;
        port = static_cast<std::uint16_t>(std::stoi(m[1]));
        return true;
      }));
    }

    // Never read: its mailbox of 8 fills, then its forwarding task waits with the next packet.
    auto [unread_recipient, unread] = Recipient<Packet>::create();
    // Reads everything the broadcaster takes in.
    auto channel = BoundedChannel<Packet>::create(1024);
    auto& tx = channel.first;
    auto& read = channel.second;
    Recipient<Packet> reading(std::make_unique<RecipientProxy<Packet>>(tx, next_address_index()));
    ASSERT_TRUE(listen(unread_recipient).ok());
    ASSERT_TRUE(listen(reading).ok());
    {
      // While the source's thread is held, all of its input is posted; the
      // source then takes in packets until its broadcaster is full, with no
      // chance to see anything in its mailbox but what is there now.
      HeldRuntime held(network ? network_source_runtime() : file_source_runtime());
      if (network) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(0x7F000001);
        for (std::uint8_t i = 0; i < 100; ++i) {
          ASSERT_EQ(::sendto(fd, &i, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
        }
        ::close(fd);
      } else {
        auto found = manager_->address.blocking_send(source_manager::command::GetSourceByHandle{handle})
                         .value()
                         .blocking_recv()
                         .value();
        ASSERT_TRUE(found.ok());
        ASSERT_TRUE(found->file()->blocking_do_send(source::command::Resume{}).ok());
      }
    }
    // 8 fill the unread mailbox, 1 waits in its forwarding task, a queue's
    // worth is behind it: the reading subscriber has them all, and the source
    // waits with the rest.
    const std::size_t held = 8 + 1 + c.queued;
    std::size_t received = 0;
    auto take = [&] {
      while (read.try_recv()) ++received;
      return received;
    };
    ASSERT_TRUE(eventually([&] { return take() >= held; }));

    ASSERT_TRUE(stop_manager()) << "the stop hangs";
    EXPECT_EQ(take(), held);
    EXPECT_EQ(unread.len(), 8u);
    EXPECT_EQ(capture_.with_text(kind + std::to_string(handle) + " is stopped").size(), 1u);
  }
}

// A capture that is not a regular file (here a FIFO nobody writes, whose
// open would wait for a writer) is refused at once, without holding the
// manager's thread or the other actors on it.
TEST_F(SourceManagerTest, ACaptureThatIsNoRegularFileIsRefusedAtOnce) {
  const auto fifo = (dir_ / "stuck.pcap").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // One worker: an open made on it would hold everything there.
  Runtime one{Runtime::Options{"one-worker", 1}};
  std::optional<Spawned<SourceManager>> opening_manager, other_manager;
  // Last, so that it goes first: a worker held by an open is released before
  // the runtime waits for it.
  const test::WriterAtExit release(fifo);
  {
    auto guard = one.enter();
    opening_manager.emplace(SourceManager::run(SourceManager{}, "sources").value());
    other_manager.emplace(SourceManager::run(SourceManager{}, "sources").value());
  }
  const std::string text = "allow_no_source = true\n[[source]]\ntype = \"file\"\nstart_without_index = true\n"
                           "path = \"" + fifo + "\"\n";
  auto opening = opening_manager->address.blocking_send(source_manager::command::Update{text}).value();
  // Posted after the update, whose manager therefore runs first on the one worker.
  auto asked = other_manager->address.blocking_send(source_manager::command::GetSourceHandles{}).value();
  std::optional<Result<std::vector<std::uint64_t>, RecvError>> answer;
  ASSERT_TRUE(eventually([&] { return (answer = asked.try_recv()).has_value(); })) << "the open holds the thread";
  ASSERT_TRUE(answer->ok());
  EXPECT_TRUE(answer->value().empty());

  std::optional<Result<Result<void, SourceManagerError>, RecvError>> updated;
  ASSERT_TRUE(eventually([&] { return (updated = opening.try_recv()).has_value(); })) << "the open waits for a writer";
  ASSERT_TRUE(updated->ok());
  ASSERT_FALSE(updated->value().ok());
  EXPECT_EQ(report(updated->value().error()),
            "could not start file source: could not create file reader: could not open data file " + fifo +
                ": not a regular file");
  for (auto* m : {&opening_manager, &other_manager}) {
    ASSERT_TRUE((*m)->address.blocking_do_send(Signal::Terminate).ok());
    EXPECT_TRUE((*m)->handle.wait().ok());
  }
}

/// An open that the kernel holds up, as on a file system that stopped
/// answering, until the test lets it fail.
struct StuckOpen : test::HeldCall {
  static Result<std::unique_ptr<ByteSource>, IoError> open(const std::filesystem::path&) {
    current->hold();
    return err(IoError(std::make_error_code(std::errc::io_error)));
  }
  static inline StuckOpen* current = nullptr;
};

TEST_F(SourceManagerTest, AnOpenHeldUpInTheKernelIsGivenUpWhenTheRuntimeStops) {
  StuckOpen stuck;
  StuckOpen::current = &stuck;
  orvane::testing::set_file_opener(&StuckOpen::open);
  auto owner = std::make_unique<Runtime>(Runtime::Options{"owner", 1});
  std::optional<Spawned<SourceManager>> manager;
  {
    auto guard = owner->enter();
    manager.emplace(SourceManager::run(SourceManager{}, "sources").value());
  }
  const std::string text = "allow_no_source = true\n[[source]]\ntype = \"file\"\nstart_without_index = true\n"
                           "path = \"" + (dir_ / "hung.pcap").string() + "\"\n";
  auto opening = manager->address.blocking_send(source_manager::command::Update{text}).value();
  stuck.entered.wait();
  EXPECT_FALSE(opening.try_recv().has_value());

  owner->request_stop();
  auto updated = opening.blocking_recv();
  ASSERT_TRUE(updated.ok());
  ASSERT_FALSE(updated.value().ok());
  EXPECT_EQ(report(updated.value().error()),
            "could not start file source: stopped waiting for the capture to open: the runtime is stopping");
  ASSERT_TRUE(manager->address.blocking_do_send(Signal::Terminate).ok());
  EXPECT_TRUE(manager->handle.wait().ok());
  // The open still holds its blocking thread: the shutdown leaves it there.
  owner.reset();

  stuck.release.count_down();
  stuck.left.wait();
  orvane::testing::set_file_opener(nullptr);
  StuckOpen::current = nullptr;
}

// A packet recipient registered before a file source exists gets that
// source's first packet: the source is subscribed before it plays.
TEST_F(SourceManagerTest, AFileSourcePlaysOnlyToItsSubscribers) {
  auto channel = BoundedChannel<Packet>::create(1024);
  Recipient<Packet> reading(std::make_unique<RecipientProxy<Packet>>(channel.first, next_address_index()));
  ASSERT_TRUE(listen(reading).ok());
  const auto file = capture(200);
  for (int load = 0; load < 5; ++load) {
    SCOPED_TRACE(load);
    ASSERT_TRUE(update("allow_no_source = true\n[[source]]\ntype = \"file\"\nspeed = 0\n"
                       "start_without_index = true\npath = \"" + file + "\"\n")
                    .ok());
    std::vector<std::int64_t> stamps;
    ASSERT_TRUE(eventually([&] {
      while (auto p = channel.second.try_recv()) stamps.push_back(p->timestamp());
      return stamps.size() >= 200 || handles().empty();
    }));
    while (auto p = channel.second.try_recv()) stamps.push_back(p->timestamp());
    ASSERT_EQ(stamps.size(), 200u);
    EXPECT_EQ(stamps.front(), 1'000'000);
    ASSERT_TRUE(eventually([&] { return handles().empty(); }));
    ASSERT_TRUE(update("source = []").ok());
  }
}

// A capture whose every record is refused writes its refusal once and then a
// count, not a line per record.
TEST_F(SourceManagerTest, RepeatedRefusalsAreCountedNotEachLogged) {
  std::vector<test::CaptureRecord> records;
  for (int i = 0; i < 500; ++i) records.push_back({1'000'000 + i, {1, 2, 3}});
  auto bytes = test::capture_bytes(records);
  std::fill(bytes.begin() + 16, bytes.begin() + 20, std::uint8_t{0});  // snap_len 0
  const auto path = (dir_ / "refused.pcap").string();
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  ASSERT_TRUE(update("allow_no_source = true\n[[source]]\ntype = \"file\"\nspeed = 0\n"
                     "start_without_index = true\npath = \"" + path + "\"\n")
                  .ok());
  const auto all = handles();
  ASSERT_EQ(all.size(), 1u);
  const std::string prefix = "File source " + std::to_string(all[0]) + " error";
  ASSERT_TRUE(eventually([&] { return !capture_.with_text(" " + std::to_string(all[0]) + " terminated").empty(); }));
  const std::string refusal = "could not get packet from the file reader: invalid field value: incl_len > snap_len";
  std::uint64_t counted = 0;
  const auto lines = capture_.with_text(prefix);
  for (const auto& line : lines) {
    ASSERT_TRUE(line.text.ends_with(refusal)) << line.text;
    std::smatch m;
    static const std::regex repeated(" error repeated (\\d+) times?: ");
    counted += std::regex_search(line.text, m, repeated) ? std::stoull(m[1]) : 1;
  }
  EXPECT_EQ(counted, 500u);
  // The first, and a summary a second at most (the last one when the source ends).
  EXPECT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), 6u);
}

TEST(RepeatedReportsTest, LogsTheFirstAndSumsUpTheRestOnceASecond) {
  using namespace std::chrono_literals;
  const RepeatedReports::Clock::time_point t0{};
  struct Step {
    std::uint64_t handle;
    std::string report;
    std::chrono::milliseconds at;
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      {7, "bad", 0ms, {"File source 7 error: bad"}},
      {7, "bad", 10ms, {}},
      {7, "bad", 999ms, {}},
      {7, "bad", 1000ms, {"File source 7 error repeated 3 times: bad"}},
      {7, "bad", 1500ms, {}},
      // Another source keeps its own count.
      {8, "bad", 1600ms, {"File source 8 error: bad"}},
      // Another report ends the run: what is owed, then the new one.
      {7, "worse", 1700ms, {"File source 7 error repeated 1 time: bad", "File source 7 error: worse"}},
      {7, "bad", 1800ms, {"File source 7 error: bad"}},
      {7, "bad", 1900ms, {}},
  };
  RepeatedReports reports;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports.add("File source ", steps[i].handle, steps[i].report, t0 + steps[i].at), steps[i].lines);
  }
  EXPECT_EQ(reports.finish(7), "File source 7 error repeated 1 time: bad");
  EXPECT_EQ(reports.finish(7), std::nullopt);
  EXPECT_EQ(reports.finish(8), std::nullopt);
}

}  // namespace
}  // namespace orvane
