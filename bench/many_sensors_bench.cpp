// Many sensors replayed at their own pace (speed 100 %): point batches and
// frames delivered per second at the C interface's callbacks against what the
// capture carries per second, in total and per sensor (the least, median and
// most a sensor got). `BM_ManySensors/64/200` is 64 sensors at 200 packets a
// second each; its reference, `BM_ManySensors/1/12800`, is one sensor sending
// the same 12,800 packets a second, measured in the same run: the same packet
// rate without the per-sensor fan-out. A ratio `batches/needed` below 1 means
// the library falls behind the capture; `x_reference` is that ratio over the
// reference's, and `cpu_x_reference` the process's CPU time per batch over the
// reference's, both from the reference measured just before in the same run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <velorin.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/tools/sensor_capture.hpp"
#include "thread_stats.hpp"

namespace orvane::bench {
namespace {

constexpr double kSeconds = 2.0;  // the capture restarts at its end

/// A fleet capture of `sensors` sensors at `rate` packets a second each,
/// written for the benchmark and removed after it.
struct FleetFile {
  std::string path;
  std::size_t point_packets_per_second = 0;  // of the whole fleet
  std::size_t frames_per_second = 0;         // of one sensor
  FleetFile(std::size_t sensors, std::uint32_t rate)
      : path((std::filesystem::temp_directory_path() /
              ("velorin-fleet-" + std::to_string(::getpid()) + "-" + std::to_string(sensors) + ".pcap"))
                 .string()) {
    std::vector<tools::SensorCapture> fleet(sensors);
    for (std::size_t s = 0; s < sensors; ++s) {
      fleet[s].seconds = kSeconds;
      fleet[s].packets_per_second = rate;
      fleet[s].serial_number = static_cast<std::uint32_t>(60000 + s);
      fleet[s].sender = 0x0A010000u + static_cast<std::uint32_t>(s + 1);
    }
    const std::int64_t step_us = 1'000'000 / static_cast<std::int64_t>(rate);
    test::write_capture(path, fleet.front().packet_count() * sensors, [&](std::size_t i) {
      const std::size_t s = i % sensors;
      auto record = tools::sensor_capture_record(fleet[s], i / sensors);
      record.timestamp_us += static_cast<std::int64_t>(s) * step_us / static_cast<std::int64_t>(sensors);
      return record;
    });
    const std::size_t info = fleet.front().info_interval();
    point_packets_per_second = sensors * (rate - (rate + info - 1) / info);
    frames_per_second = 10;  // the parity flips every 100 ms
  }
  ~FleetFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

/// Batches and frames per sensor handle, as the callbacks count them, and
/// when each sensor's last frame came.
struct PerSensor {
  using Clock = std::chrono::steady_clock;
  struct Frames {
    std::uint64_t count = 0;
    Clock::time_point last{};
  };
  std::mutex mu;
  std::map<std::uint64_t, std::uint64_t> batches;
  std::map<std::uint64_t, Frames> frames;

  static void on_batch(std::uint64_t handle, std::int64_t, std::size_t, const OrvanePointEx*, void* user) {
    auto* self = static_cast<PerSensor*>(user);
    std::lock_guard lock(self->mu);
    ++self->batches[handle];
  }
  static void on_frame(std::uint64_t handle, std::int64_t, std::size_t, const OrvanePointEx*, void* user) {
    auto* self = static_cast<PerSensor*>(user);
    const auto now = Clock::now();
    std::lock_guard lock(self->mu);
    auto& f = self->frames[handle];
    ++f.count;
    f.last = now;
  }
  std::pair<std::map<std::uint64_t, std::uint64_t>, std::map<std::uint64_t, Frames>> snapshot() {
    std::lock_guard lock(mu);
    return {batches, frames};
  }
};

struct Spread {
  double least = 0, median = 0, most = 0, total = 0;
};

/// Least, median and most of per-sensor `rates`, and their sum; sensors that
/// gave nothing count as 0.
Spread spread(std::vector<double> rates, std::size_t sensors) {
  rates.resize(std::max(rates.size(), sensors), 0.0);
  std::sort(rates.begin(), rates.end());
  Spread s;
  if (rates.empty()) return s;
  s.least = rates.front();
  s.median = rates[rates.size() / 2];
  s.most = rates.back();
  for (double r : rates) s.total += r;
  return s;
}

/// Batches a second per sensor over `seconds`, from two snapshots.
std::vector<double> batch_rates(const std::map<std::uint64_t, std::uint64_t>& before,
                                const std::map<std::uint64_t, std::uint64_t>& after, double seconds) {
  std::vector<double> rates;
  for (const auto& [handle, n] : after) {
    const auto b = before.find(handle);
    rates.push_back(static_cast<double>(n - (b == before.end() ? 0 : b->second)) / seconds);
  }
  return rates;
}

/// Frames a second per sensor: the frames after its last one of the first
/// snapshot up to its last one of the second, over the time between those
/// two. A sensor's frames leave in bursts (its batches are aggregated 128 at
/// a time, a few frames each time), so frames counted over a fixed window
/// would be off by up to a burst; between two bursts they are not.
std::vector<double> frame_rates(const std::map<std::uint64_t, PerSensor::Frames>& before,
                                const std::map<std::uint64_t, PerSensor::Frames>& after) {
  std::vector<double> rates;
  for (const auto& [handle, f] : after) {
    const auto b = before.find(handle);
    if (b == before.end() || f.count == b->second.count) {
      rates.push_back(0.0);
      continue;
    }
    const double seconds = std::chrono::duration<double>(f.last - b->second.last).count();
    rates.push_back(seconds > 0 ? static_cast<double>(f.count - b->second.count) / seconds : 0.0);
  }
  return rates;
}

/// User + system time of the whole process so far, in microseconds.
double process_cpu_us() { return static_cast<double>(rusage_us(RUSAGE_SELF)); }

/// The one-sensor reference of this run: batches/needed and CPU µs per batch.
struct Reference {
  double ratio = 0;
  double cpu_us_per_batch = 0;
};
Reference reference;

void BM_ManySensors(benchmark::State& state) {
  const auto sensors = static_cast<std::size_t>(state.range(0));
  const auto rate = static_cast<std::uint32_t>(state.range(1));
  const FleetFile capture(sensors, rate);
  PerSensor counts;
  if (OrvaneInitialize() != 0) return state.SkipWithError("OrvaneInitialize failed");
  OrvaneListenPointsEx(PerSensor::on_batch, &counts);
  OrvaneListenFramesEx(ORVANE_FRAMES_BY_PARITY, PerSensor::on_frame, &counts);
  std::uint64_t source = 0;
  if (OrvaneReplayLoadPcap(capture.path.c_str(), ORVANE_PCAP_AUTO_RESTART, &source) != 0) {
    OrvaneDeinitialize();
    return state.SkipWithError("OrvaneReplayLoadPcap failed");
  }
  // Measured once every sensor gives frames.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (counts.snapshot().second.size() < sensors) {
    if (std::chrono::steady_clock::now() > until) {
      OrvaneDeinitialize();
      return state.SkipWithError("not every sensor gave frames within a minute");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto [batches_before, frames_before] = counts.snapshot();
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = process_cpu_us();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu_us = process_cpu_us() - cpu_start;
  auto [batches_after, frames_after] = counts.snapshot();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto deinit_start = std::chrono::steady_clock::now();
  OrvaneDeinitialize();
  const double deinit_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - deinit_start).count();

  const Spread b = spread(batch_rates(batches_before, batches_after, seconds), sensors);
  const Spread f = spread(frame_rates(frames_before, frames_after), sensors);
  const double needed = static_cast<double>(capture.point_packets_per_second);
  state.counters["batches/s"] = b.total;
  state.counters["needed/s"] = needed;
  state.counters["batches/needed"] = b.total / needed;
  state.counters["sensor_batches/s_min"] = b.least;
  state.counters["sensor_batches/s_med"] = b.median;
  state.counters["sensor_batches/s_max"] = b.most;
  state.counters["sensor_needed/s"] = needed / static_cast<double>(sensors);
  state.counters["frames/s"] = f.total;
  state.counters["sensor_frames/s_min"] = f.least;
  state.counters["sensor_frames/s_med"] = f.median;
  state.counters["sensor_frames/s_max"] = f.most;
  state.counters["deinit_ms"] = deinit_ms;
  const double ratio = b.total / needed;
  const double cpu_per_batch = b.total > 0 ? cpu_us / (b.total * seconds) : 0;
  state.counters["cpu_us/batch"] = cpu_per_batch;
  if (sensors == 1) {
    reference = Reference{ratio, cpu_per_batch};
  } else if (reference.ratio > 0 && reference.cpu_us_per_batch > 0) {
    state.counters["x_reference"] = ratio / reference.ratio;
    state.counters["cpu_x_reference"] = cpu_per_batch / reference.cpu_us_per_batch;
  }
}

BENCHMARK(BM_ManySensors)
    ->Args({1, 12800})
    ->Args({64, 200})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace orvane::bench

BENCHMARK_MAIN();
