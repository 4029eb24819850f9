// The source manager: the source set following the configured list, handles,
// events, look-ups, listeners, supervision and the stop rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "capture_writer.hpp"
#include "orvane/logging/capture.hpp"
#include "orvane/source_manager/source_manager.hpp"
#include "orvane/test/eventually.hpp"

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

class SourceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_filter("debug");
    dir_ = std::filesystem::temp_directory_path() / ("orvane-sources-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    auto guard = rt_.enter();
    // Roomy, so that a test reading events only afterwards never holds the manager up.
    auto [tx, reader] = BoundedChannel<SourceManagerEvent>::create(1024);
    Recipient<SourceManagerEvent> events(std::make_unique<RecipientProxy<SourceManagerEvent>>(tx, next_address_index()));
    events_.emplace(std::move(reader));
    SourceManager value;
    register_observer(value.observers(ObserversOf<SourceManagerEvent>{}), events);
    manager_.emplace(SourceManager::run(std::move(value), "sources").value());
  }
  void TearDown() override {
    if (manager_ && !manager_->handle.is_finished()) {
      (void)manager_->address.blocking_do_send(Signal::Terminate);
      (void)manager_->handle.wait();
    }
    log::set_filter("info");
    std::filesystem::remove_all(dir_);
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

TEST(SourceManagerRules, PcapExtension) {
  struct Case {
    std::string path;
    bool accepted;
  };
  const Case cases[] = {
      {"a.pcap", true},     {"dir/a.b.pcap", true}, {"a.PCAP", false}, {"a.pcapng", false},
      {".pcap", false},     {"dir/.pcap", false},   {"a", false},      {"..", false},
      {"dir.pcap/a", false}, {"x/y/z.pcap", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_pcap_extension(c.path), c.accepted) << c.path;
}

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
  auto missing = manager_->address.blocking_send(source_manager::command::GetSourceByHandle{7}).value().blocking_recv().value();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(report(missing.error()), "could not find a source with handle 7");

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

TEST_F(SourceManagerTest, FailedUpdateKeepsWhatItStartedInTheTable) {
  auto file = capture(100000);
  const std::string text = "allow_no_source = true\n[[source]]\ntype = \"file\"\npath = \"" + file +
                           "\"\nstart_paused = true\n[[source]]\ntype = \"network\"\nmulticast_group = \"239.1.2.3\"\n";
  ASSERT_FALSE(update(text).ok());
  // The file source created before the failing entry is still reachable.
  EXPECT_EQ(handles().size(), 1u);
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

}  // namespace
}  // namespace orvane
