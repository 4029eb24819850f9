// Points per second through the C interface's points callback and frames per
// second through its frame callback, with a generated capture of one sensor
// replayed without pacing (speed 0) and restarting at its end, beside the
// STDV decoder alone on the same packets and the file source alone feeding
// one subscriber the same capture, measured in the same run. The context
// switches per packet (all threads) tell how often a stage slept and was woken.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <velorin.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <orvane/packet/sequence.hpp>
#include <orvane/packet/stdv.hpp>
#include <orvane/source/file/file_source.hpp>

#include "../tests/tools/sensor_capture.hpp"
#include "thread_stats.hpp"

namespace orvane::bench {
namespace {

const tools::SensorCapture kCapture{};

/// The capture, written once per process and removed when it exits.
struct CaptureFile {
  std::string path;
  CaptureFile()
      : path((std::filesystem::temp_directory_path() / ("velorin-bench-" + std::to_string(::getpid()) + ".pcap"))
                 .string()) {
    tools::write_sensor_capture(path, kCapture);
  }
  ~CaptureFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

const std::string& capture_path() {
  static const CaptureFile file;
  return file.path;
}

/// What the callbacks counted, and a wait for a count to be reached. The
/// callback wakes the waiting thread only once its target is reached, so that
/// the host's side costs a few atomic adds per batch, not a wake-up.
struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<std::uint64_t> points{0};
  std::atomic<std::uint64_t> frames{0};
  // What the waiter waits for: points or frames at least this many (0: nobody waits).
  std::atomic<std::uint64_t> points_target{0};
  std::atomic<std::uint64_t> frames_target{0};

  void add(std::size_t n) {
    const auto p = points.fetch_add(n) + n;
    const auto f = frames.fetch_add(1) + 1;
    const auto pt = points_target.load(), ft = frames_target.load();
    if ((pt != 0 && p >= pt) || (ft != 0 && f >= ft)) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
  void wait_points(std::uint64_t target) { wait(points_target, points, target); }
  void wait_frames(std::uint64_t target) { wait(frames_target, frames, target); }

 private:
  void wait(std::atomic<std::uint64_t>& target, const std::atomic<std::uint64_t>& count, std::uint64_t n) {
    std::unique_lock lock(mu);
    target.store(n);
    cv.wait(lock, [&] { return count.load() >= n; });
    target.store(0);
  }
};

/// Runs the benchmark's iterations, each waiting until `wait` has seen
/// `step` more; returns the count reached.
template <class Wait>
std::uint64_t wait_per_iteration(benchmark::State& state, std::uint64_t step, Wait wait) {
  std::uint64_t counted = 0;
  for (auto _ : state) {
    counted += step;
    wait(counted);
  }
  return counted;
}

/// Context switches of every thread of the process so far: voluntary ones
/// are mostly a thread going to sleep until another wakes it.
std::uint64_t context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_nvcsw) + static_cast<std::uint64_t>(usage.ru_nivcsw);
}

/// The context switches per packet between `before` and now, over `packets`.
benchmark::Counter switches_per_packet(std::uint64_t before, double packets) {
  return benchmark::Counter(packets > 0 ? static_cast<double>(context_switches() - before) / packets : 0.0);
}

/// The CPU time the file source's thread and the SDK's workers take per
/// packet: what bounds the rate when each has a processor of its own, and
/// what a change to the path moves whatever the machine's load.
class CpuPerPacket {
 public:
  CpuPerPacket()
      : source_(threads_named("file-source")),
        sdk_(threads_where([](const std::string& n) { return n.starts_with("orvane-rt-") && n != "orvane-rt-blk"; })),
        source_before_(sched_totals(source_)),
        sdk_before_(sched_totals(sdk_)) {}

  void report(benchmark::State& state, double packets) const {
    const auto per_packet = [packets](const SchedTotals& used) {
      return benchmark::Counter(packets > 0 ? static_cast<double>(used.cpu_ns) / packets : 0.0);
    };
    state.counters["source_cpu_ns/packet"] = per_packet(sched_totals(source_) - source_before_);
    if (!sdk_.empty()) state.counters["sdk_cpu_ns/packet"] = per_packet(sched_totals(sdk_) - sdk_before_);
  }

 private:
  std::vector<pid_t> source_, sdk_;
  SchedTotals source_before_, sdk_before_;
};

void on_batch(std::uint64_t, std::int64_t, std::size_t n, const OrvanePointEx*, void* user) {
  static_cast<Tally*>(user)->add(n);
}

/// Replays the capture through a fresh library instance at speed 0,
/// restarting at its end; `run` measures while it plays.
template <class Run>
void with_replay(benchmark::State& state, Run run) {
  if (OrvaneInitialize() != 0) return state.SkipWithError("OrvaneInitialize failed");
  std::uint64_t handle = 0;
  if (OrvaneReplayLoadPcap(capture_path().c_str(), ORVANE_PCAP_AUTO_RESTART, &handle) != 0) {
    state.SkipWithError("OrvaneReplayLoadPcap failed");
  } else if (OrvaneReplaySetSpeed(handle, 0) != 0) {
    state.SkipWithError("could not set the replay speed to 0");
  } else {
    run();
  }
  OrvaneDeinitialize();
}

void BM_PointsCallback(benchmark::State& state) {
  Tally tally;
  with_replay(state, [&] {
    OrvaneListenPointsEx(on_batch, &tally);
    const std::uint64_t switches = context_switches();
    const CpuPerPacket cpu;
    const std::uint64_t counted =
        wait_per_iteration(state, 100000, [&](std::uint64_t target) { tally.wait_points(target); });
    const double packets = static_cast<double>(counted) * static_cast<double>(kCapture.packet_count()) /
                           static_cast<double>(kCapture.point_count());
    state.counters["switches/packet"] = switches_per_packet(switches, packets);
    cpu.report(state, packets);
    OrvaneUnlistenPointsEx(on_batch);
    state.counters["points/s"] = benchmark::Counter(static_cast<double>(counted), benchmark::Counter::kIsRate);
  });
}

void BM_FrameCallback(benchmark::State& state) {
  Tally tally;
  with_replay(state, [&] {
    OrvaneListenFramesEx(ORVANE_FRAMES_BY_PARITY, on_batch, &tally);
    // The first frames come once the sensor has been found.
    tally.wait_frames(2);
    std::uint64_t frames = tally.frames.load();
    std::uint64_t points = tally.points.load();
    const std::uint64_t first_frames = frames, first_points = points;
    constexpr std::uint64_t kFramesPerIteration = 10;
    for (auto _ : state) {
      const std::uint64_t target = frames + kFramesPerIteration;
      tally.wait_frames(target);
      frames = tally.frames.load();
      points = tally.points.load();
    }
    OrvaneUnlistenFramesEx(on_batch);
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames - first_frames), benchmark::Counter::kIsRate);
    state.counters["points/s"] =
        benchmark::Counter(static_cast<double>(points - first_points), benchmark::Counter::kIsRate);
  });
}

/// The reference: the STDV decoder alone over the capture's point packets.
void BM_ParserOnly(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t i = 0; i < kCapture.packet_count(); ++i) {
    if (i % kCapture.info_interval() != 0) payloads.push_back(tools::sensor_capture_record(kCapture, i).payload);
  }
  packet::SequenceTable sequences;
  std::uint64_t points = 0;
  for (auto _ : state) {
    for (const auto& p : payloads) {
      auto batch = packet::parse_stdv(p, packet::PacketOrigin{1, 0}, sequences);
      points += batch.ok() ? (*batch)->points.size() : 0;
      benchmark::DoNotOptimize(batch);
    }
  }
  state.counters["points/s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
}

/// The second reference: the file source alone at speed 0, restarting at the
/// capture's end, on its own runtime as the library runs it, feeding one
/// subscriber thread that drops the packets. Its packet rate times the
/// capture's points per packet is what the callback would reach if all that
/// follows the source cost nothing.
void BM_SourceOnly(benchmark::State& state) {
  Runtime runtime(Runtime::Options{"file-source", 1});
  FileSourceConfig config{
      .path = capture_path(), .start_without_index = true, .auto_restart = true, .start_paused = true, .speed = 0};
  auto made = FileSource::make(config);
  if (!made.ok()) return state.SkipWithError("cannot open the capture");
  std::optional<Spawned<FileSource>> source;
  {
    auto guard = runtime.enter();
    source.emplace(FileSource::run(std::move(made).value(), "file").value());
  }
  Tally tally;  // one "frame" per packet
  std::thread drain;
  {
    auto [subscriber, rx] = Recipient<Packet>::create();
    drain = std::thread([&tally, rx = std::move(rx)]() mutable {
      while (auto p = rx.blocking_recv()) {
        benchmark::DoNotOptimize(p->payload().data());
        tally.add(0);
      }
    });
    (void)source->address.blocking_send(Observer<Packet>::Register(subscriber)).value().blocking_recv();
  }
  (void)source->address.blocking_send(source::command::Resume{}).value().blocking_recv();
  // Each packet counts as a frame of no points.
  const std::uint64_t switches = context_switches();
  const CpuPerPacket cpu;
  const std::uint64_t counted =
      wait_per_iteration(state, 1000, [&](std::uint64_t target) { tally.wait_frames(target); });
  state.counters["switches/packet"] = switches_per_packet(switches, static_cast<double>(counted));
  cpu.report(state, static_cast<double>(counted));
  (void)source->address.blocking_do_send(Signal::Terminate);
  (void)source->handle.wait();
  drain.join();
  const auto n = static_cast<double>(counted);
  state.counters["packets/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["points/s"] = benchmark::Counter(
      n * static_cast<double>(kCapture.point_count()) / static_cast<double>(kCapture.packet_count()),
      benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ParserOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourceOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PointsCallback)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameCallback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::bench

BENCHMARK_MAIN();
