// CPU time of a replay at real time (speed 100 %) through the C interface,
// with a points callback and a frames listener, beside a bare pcap reader that
// sleeps in the same 20 ms steps, both measured in the same run over the same
// generated one-sensor capture at 10,000 and 30,000 packets/s. Both sides'
// CPU comes from getrusage for the whole process, taken while only that side
// runs, so the library's figure counts every one of its threads.
// BM_SideBySide runs both at once instead, the reference on a thread of its
// own: run pinned to one processor, its ratio no longer depends on which
// processors of a shared machine each side happened to get.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <velorin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../tests/tools/sensor_capture.hpp"
#include "thread_stats.hpp"

namespace orvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

/// How long each iteration replays, and the wait before the first one (the
/// sensor is found, the frame aggregator has its first frame).
constexpr auto kWindow = std::chrono::seconds(2);
constexpr auto kWarmUp = std::chrono::milliseconds(500);
/// The reference's step: it reads on without sleeping while the next packet
/// is due within it, as the file source does.
constexpr std::int64_t kStepUs = 20000;

tools::SensorCapture capture_at(std::uint32_t rate) {
  tools::SensorCapture c;
  c.packets_per_second = rate;
  c.seconds = 4.0;
  return c;
}

/// One capture per rate, written on first use and removed when the process exits.
struct CaptureFiles {
  std::map<std::uint32_t, std::string> paths;
  ~CaptureFiles() {
    std::error_code ignored;
    for (const auto& [rate, path] : paths) std::filesystem::remove(path, ignored);
  }
  const std::string& at(std::uint32_t rate) {
    auto [it, fresh] = paths.try_emplace(rate);
    if (fresh) {
      it->second = (std::filesystem::temp_directory_path() /
                    ("replay-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rate) + ".pcap"))
                       .string();
      const auto c = capture_at(rate);
      tools::write_sensor_capture(it->second, c);
    }
    return it->second;
  }
};
CaptureFiles g_captures;

/// User + system time of the whole process, in microseconds.
double process_cpu_us() { return static_cast<double>(rusage_us(RUSAGE_SELF)); }

/// The reference's CPU per packet at each rate, for the library's ratio.
std::map<std::uint32_t, double> g_reference_us;

/// Reads records from a capture with fread, sleeping whenever the next one is
/// due more than a step ahead, at most once a step, and restarting at the end; sums each payload's
/// bytes so that it is read. Returns the records read by `until`.
std::uint64_t paced_read(const std::string& path, Clock::time_point until) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::vector<unsigned char> buf(65536);
  std::uint64_t records = 0;
  unsigned sum = 0;
  auto start = Clock::now();
  auto last_wake = start;
  std::int64_t first_us = -1;
  std::array<unsigned char, 16> rh{};
  std::fseek(f, 24, SEEK_SET);
  while (Clock::now() < until) {
    if (std::fread(rh.data(), 1, rh.size(), f) != rh.size()) {
      std::fseek(f, 24, SEEK_SET);  // restart, as the source does with auto-restart
      start = Clock::now();
      first_us = -1;
      continue;
    }
    std::uint32_t sec, usec, len;
    std::memcpy(&sec, rh.data(), 4);
    std::memcpy(&usec, rh.data() + 4, 4);
    std::memcpy(&len, rh.data() + 8, 4);
    if (len > buf.size() || std::fread(buf.data(), 1, len, f) != len) break;
    const std::int64_t ts = static_cast<std::int64_t>(sec) * 1000000 + usec;
    if (first_us < 0) first_us = ts;
    const auto due = start + std::chrono::microseconds(ts - first_us);
    if (due - Clock::now() > std::chrono::microseconds(kStepUs)) {
      // One sleep per step, not per record: the records of the next step go out together.
      std::this_thread::sleep_until(std::max(due - std::chrono::microseconds(kStepUs), last_wake + std::chrono::microseconds(kStepUs)));
      last_wake = Clock::now();
    }
    for (std::uint32_t i = 0; i < len; ++i) sum += buf[i];
    ++records;
  }
  benchmark::DoNotOptimize(sum);
  std::fclose(f);
  return records;
}

void BM_Reference(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto& path = g_captures.at(rate);
  (void)paced_read(path, Clock::now() + kWarmUp);
  double cpu = 0, packets = 0;
  for (auto _ : state) {
    const double before = process_cpu_us();
    packets += static_cast<double>(paced_read(path, Clock::now() + kWindow));
    cpu += process_cpu_us() - before;
  }
  const double per_packet = packets > 0 ? cpu / packets : 0;
  g_reference_us[rate] = per_packet;
  state.counters["cpu_us/packet"] = per_packet;
  state.counters["packets/s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
}

std::atomic<std::uint64_t> g_points{0};
std::atomic<std::uint64_t> g_frames{0};

void on_points(std::uint64_t, std::int64_t, std::size_t n, const OrvanePointEx*, void*) { g_points += n; }
void on_frame(std::uint64_t, std::int64_t, std::size_t, const OrvanePointEx*, void*) { ++g_frames; }

/// Starts the library replaying `path` at its own pace, restarting at its
/// end, with a points callback and a frames listener; false (the case
/// skipped) when it cannot.
bool start_replay(benchmark::State& state, const std::string& path) {
  if (OrvaneInitialize() != 0) {
    state.SkipWithError("OrvaneInitialize failed");
    return false;
  }
  OrvaneListenPointsEx(on_points, nullptr);
  OrvaneListenFramesEx(ORVANE_FRAMES_BY_PARITY, on_frame, nullptr);
  std::uint64_t handle = 0;
  if (OrvaneReplayLoadPcap(path.c_str(), ORVANE_PCAP_AUTO_RESTART | ORVANE_PCAP_START_WITHOUT_INDEX, &handle) != 0) {
    OrvaneDeinitialize();
    state.SkipWithError("OrvaneReplayLoadPcap failed");
    return false;
  }
  return true;
}

void stop_replay() {
  OrvaneUnlistenPointsEx(on_points);
  OrvaneUnlistenFramesEx(on_frame);
  OrvaneDeinitialize();
}

/// The library replaying the capture at its own pace, restarting at its end,
/// with a points callback and a frames listener that count. Its packets are
/// the point packets the callback saw (points / points per packet), against
/// the reference's records; the information packets, one in a hundred or
/// three hundred, are left out of the library's count only.
void BM_Library(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto capture = capture_at(rate);
  const auto& path = g_captures.at(rate);
  if (!start_replay(state, path)) return;
  std::this_thread::sleep_for(kWarmUp);
  double cpu = 0, points = 0;
  const std::uint64_t frames_before = g_frames.load();
  for (auto _ : state) {
    const double before = process_cpu_us();
    const std::uint64_t points_before = g_points.load();
    std::this_thread::sleep_for(kWindow);  // this thread sleeps: the CPU is the library's
    cpu += process_cpu_us() - before;
    points += static_cast<double>(g_points.load() - points_before);
  }
  const std::uint64_t frames = g_frames.load() - frames_before;
  stop_replay();
  const double packets = points / static_cast<double>(capture.points_in_packet());
  const double per_packet = packets > 0 ? cpu / packets : 0;
  state.counters["cpu_us/packet"] = per_packet;
  state.counters["packets/s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  if (auto ref = g_reference_us.find(rate); ref != g_reference_us.end() && ref->second > 0) {
    state.counters["x_reference"] = per_packet / ref->second;
  }
}

/// The library and the reference at the same time, over the same windows:
/// whatever else the machine does in a window, both meet it. The reference
/// runs on a thread of its own and counts its own CPU; the library's is the
/// process's less that (this thread sleeps). Each window gives a ratio;
/// `x_reference` is their median, `x_min` and `x_max` their spread.
/// `sleeps/s` counts the library's threads going to sleep, each a wake-up to
/// come: how builds differ there shows even where their CPU figures drown in
/// the machine's noise.
void BM_SideBySide(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto capture = capture_at(rate);
  const auto& path = g_captures.at(rate);
  if (!start_replay(state, path)) return;
  (void)paced_read(path, Clock::now() + kWarmUp);
  std::vector<double> ratios;
  double library_cpu = 0, library_packets = 0, reference_cpu = 0, reference_packets = 0, library_sleeps = 0;
  for (auto _ : state) {
    double ref_cpu = 0;
    std::uint64_t ref_sleeps = 0;
    std::uint64_t ref_records = 0;
    const auto until = Clock::now() + kWindow;
    const double before = process_cpu_us();
    const std::uint64_t sleeps_before = voluntary_switches(RUSAGE_SELF);
    const std::uint64_t points_before = g_points.load();
    std::thread reference([&] {
      const std::uint64_t start = rusage_us(RUSAGE_THREAD);
      ref_records = paced_read(path, until);
      ref_cpu = static_cast<double>(rusage_us(RUSAGE_THREAD) - start);
      ref_sleeps = voluntary_switches(RUSAGE_THREAD);
    });
    reference.join();
    const double lib_cpu = process_cpu_us() - before - ref_cpu;
    // Less this thread's one sleep in join.
    library_sleeps += static_cast<double>(voluntary_switches(RUSAGE_SELF)) - static_cast<double>(sleeps_before) -
                      static_cast<double>(ref_sleeps) - 1;
    const double lib_packets =
        static_cast<double>(g_points.load() - points_before) / static_cast<double>(capture.points_in_packet());
    if (lib_packets > 0 && ref_records > 0 && ref_cpu > 0) {
      ratios.push_back((lib_cpu / lib_packets) / (ref_cpu / static_cast<double>(ref_records)));
    }
    library_cpu += lib_cpu;
    library_packets += lib_packets;
    reference_cpu += ref_cpu;
    reference_packets += static_cast<double>(ref_records);
  }
  stop_replay();
  state.counters["cpu_us/packet"] = library_packets > 0 ? library_cpu / library_packets : 0;
  state.counters["ref_cpu_us/packet"] = reference_packets > 0 ? reference_cpu / reference_packets : 0;
  state.counters["packets/s"] = benchmark::Counter(library_packets, benchmark::Counter::kIsRate);
  state.counters["sleeps/s"] = benchmark::Counter(library_sleeps, benchmark::Counter::kIsRate);
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    const std::size_t n = ratios.size();
    state.counters["x_reference"] = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    state.counters["x_min"] = ratios.front();
    state.counters["x_max"] = ratios.back();
  }
}

// Each rate's reference runs right before the library at that rate.
BENCHMARK(BM_Reference)->Arg(10000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Library)->Arg(10000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reference)->Arg(30000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Library)->Arg(30000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SideBySide)->Arg(10000)->Arg(30000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::bench

BENCHMARK_MAIN();
