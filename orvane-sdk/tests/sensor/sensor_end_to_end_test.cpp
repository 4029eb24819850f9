// A generated capture of point packets replayed through a file source, the
// source manager and the parser manager into one Sensor, whose frame listener
// counts frames and points.
#include <packet_builders.hpp>

#include <filesystem>
#include <unistd.h>

#include "../parser/parser_stack.hpp"
#include "../source/capture_writer.hpp"
#include "orvane/sensor/sensor.hpp"
#include "sensor_test_support.hpp"

namespace orvane::sensor {
namespace {

using test::Channel;
using test::eventually;

template <class A, class M>
auto ask(const Address<A>& a, M m) {
  return a.blocking_send(std::move(m)).value().blocking_recv().value();
}

TEST(SensorEndToEnd, AReplayedCaptureBecomesFramesAtTheSensorsListener) {
  // 300 packets of 10 points; the parity bit flips every 50 packets. The
  // frames close at packets 50, 100, ...; they leave in bursts of 128
  // batches, so the 44 batches after the 256th are never published.
  constexpr int kPackets = 300;
  constexpr int kRun = 50;
  constexpr std::uint32_t kSender = 0x0A000001;
  std::vector<test::CaptureRecord> records;
  for (int i = 0; i < kPackets; ++i) {
    packet::testing::StdvPacket p;
    p.timestamp = 1000 + static_cast<std::uint64_t>(i) * 100;
    p.sequence_id = static_cast<std::uint32_t>(i);
    const auto flags = static_cast<std::uint8_t>((i / kRun) % 2 == 0 ? 0 : 4);
    p.points.assign(10, packet::testing::StdvPoint{1, 2, 3, 4, 1, 5, flags});
    records.push_back({1'700'000'000'000'000 + i * 100, p.build(), kSender});
  }
  const auto path = (std::filesystem::temp_directory_path() /
                     ("orvane-sensor-e2e-" + std::to_string(::getpid()) + ".pcap"))
                        .string();
  test::write_capture(path, records);

  log::set_filter("info");
  Runtime rt{Runtime::Options{"sdk-test", 2}};
  Channel<packet::SharedPoints> frames{64};
  Channel<SupervisionEvent<Sensor>> supervisor{64};
  std::optional<Spawned<SourceManager>> sources;
  std::optional<Spawned<ParserManager>> parsers;
  test::spawn_parser_stack(rt, sources, parsers);
  auto events = parsers->address.boxed<SourceManagerEvent>();
  (void)ask(sources->address, Observer<SourceManagerEvent>::Register(events));
  // A literal string: a Windows path's backslashes are no escapes there.
  const std::string text = "allow_no_source = true\n[[source]]\ntype = \"file\"\npath = '" + path +
                           "'\nspeed = 0\nstart_paused = true\n";
  ASSERT_TRUE(ask(sources->address, source_manager::command::Update{text}).ok());
  const auto source_handles = ask(sources->address, source_manager::command::GetSourceHandles{});
  ASSERT_EQ(source_handles.size(), 1u);
  const std::uint64_t handle = (source_handles[0] << 40) | 0xFF00000000ull | kSender;

  std::optional<Spawned<Sensor>> sensor;
  {
    BasicSensorInfo basic;
    basic.handle = handle;
    basic.serial_number = 1234;
    basic.model = 25;
    auto guard = rt.enter();
    const auto link = ParserManagerLink::of(parsers->address);
    sensor.emplace(Sensor::create("sensor_1234", *supervisor.recipient, [&](auto&) -> Result<Sensor, SensorError> {
                     return Sensor(basic, nullptr, link);
                   }).value());
  }
  ASSERT_TRUE(ask(sensor->address, command::ListenFrames{*frames.recipient}).ok());
  // The Sensor's commands reach the parser manager through a lane of their
  // own, after its reply: the replay waits until the parser manager lists
  // the aggregator's subscription, which it does only once every points
  // parser has it. The source manager answers below after it has posted the
  // parsers' subscription to the source, ahead of the Resume.
  ASSERT_TRUE(eventually([&] {
    return !ask(parsers->address, parser_manager::command::GetMembership{}).points_listeners.empty();
  }));
  (void)ask(sources->address, source_manager::command::GetSourceHandles{});
  auto source = ask(sources->address, source_manager::command::GetSourceByHandle{source_handles[0]});
  ASSERT_TRUE(source.ok());
  ASSERT_NE(source->file(), nullptr);
  ASSERT_TRUE(ask(*source->file(), source::command::Resume{}).ok());

  std::vector<packet::SharedPoints> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& f : frames.drain()) got.push_back(std::move(f));
    return got.size() >= 5;
  }));
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k]->handle, handle);
    EXPECT_EQ(got[k]->points.size(), static_cast<std::size_t>(kRun * 10));
    EXPECT_EQ(got[k]->timestamp, static_cast<std::int64_t>(1000 + k * kRun * 100));
    EXPECT_EQ(got[k]->sequence_id, static_cast<std::uint32_t>(k * kRun));
  }

  (void)sensor->address.blocking_do_send(Signal::Terminate);
  (void)sensor->handle.wait();
  EXPECT_TRUE(frames.drain().empty());  // the pending batches stayed unpublished
  (void)parsers->address.blocking_do_send(Signal::Terminate);
  (void)parsers->handle.wait();
  (void)sources->address.blocking_do_send(Signal::Terminate);
  (void)sources->handle.wait();
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvane::sensor
