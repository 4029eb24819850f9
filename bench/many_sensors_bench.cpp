// Many sensors replayed at their own pace (speed 100 %): point batches and
// frames delivered per second at the C interface's callbacks against what the
// capture carries per second, in total and per sensor (the least, median and
// most a sensor got). `BM_ManySensors/64/200` is 64 sensors at 200 packets a
// second each; its reference, `BM_ManySensors/1/12800`, is one sensor sending
// the same 12,800 packets a second, measured in the same run: the same packet
// rate without the per-sensor fan-out. A ratio `batches/needed` below 1 means
// the library falls behind the capture.
#include <benchmark/benchmark.h>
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

/// Batches and frames per sensor handle, as the callbacks count them.
struct PerSensor {
  std::mutex mu;
  std::map<std::uint64_t, std::uint64_t> batches, frames;

  static void on_batch(std::uint64_t handle, std::int64_t, std::size_t, const OrvanePointEx*, void* user) {
    auto* self = static_cast<PerSensor*>(user);
    std::lock_guard lock(self->mu);
    ++self->batches[handle];
  }
  static void on_frame(std::uint64_t handle, std::int64_t, std::size_t, const OrvanePointEx*, void* user) {
    auto* self = static_cast<PerSensor*>(user);
    std::lock_guard lock(self->mu);
    ++self->frames[handle];
  }
  std::pair<std::map<std::uint64_t, std::uint64_t>, std::map<std::uint64_t, std::uint64_t>> snapshot() {
    std::lock_guard lock(mu);
    return {batches, frames};
  }
};

/// Per-sensor rates over `seconds` from two snapshots: least, median, most.
struct Spread {
  double least = 0, median = 0, most = 0, total = 0;
};

Spread spread(const std::map<std::uint64_t, std::uint64_t>& before, const std::map<std::uint64_t, std::uint64_t>& after,
              std::size_t sensors, double seconds) {
  std::vector<double> rates;
  for (const auto& [handle, n] : after) {
    const auto b = before.find(handle);
    rates.push_back(static_cast<double>(n - (b == before.end() ? 0 : b->second)) / seconds);
  }
  rates.resize(std::max(rates.size(), sensors), 0.0);  // sensors that gave nothing
  std::sort(rates.begin(), rates.end());
  Spread s;
  if (rates.empty()) return s;
  s.least = rates.front();
  s.median = rates[rates.size() / 2];
  s.most = rates.back();
  for (double r : rates) s.total += r;
  return s;
}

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
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(1));
  auto [batches_after, frames_after] = counts.snapshot();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto deinit_start = std::chrono::steady_clock::now();
  OrvaneDeinitialize();
  const double deinit_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - deinit_start).count();

  const Spread b = spread(batches_before, batches_after, sensors, seconds);
  const Spread f = spread(frames_before, frames_after, sensors, seconds);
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
