// The calibration stages of a sensor. Calibrator: frames per second through
// the actor with 1 to N permits (N = processors), for frames of 64 batches
// (spread over the data-parallel pool within each job) and of one batch
// (where only the permits give parallelism), beside the same frames calibrated
// one after the other on one thread. Image organizer: time per
// frame at two image sizes, beside the bare per-point distance and
// reflectivity work of the same frame on one thread.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <orvane/calibration/box_calibration.hpp>
#include <orvane/calibration/raw_point.hpp>
#include <orvane/calibration/zenth/calculation.hpp>
#include <orvane/calibration/zenth/zenth_calibration.hpp>
#include <orvane/logging/filter.hpp>
#include <orvane/runtime/runtime.hpp>

#include "sensor/calibrator.hpp"
#include "sensor/image_organizer.hpp"

namespace orvane::bench {
namespace {

using calibration::zenth::ZenthCalibration;
using namespace orvane::sensor;

constexpr std::uint64_t kHandle = 0xC0A80001C0A8000Aull;
/// The encoder at which the test calibration's channel 0 looks straight ahead.
constexpr std::int32_t kAhead = 131072;
constexpr int kFramesPerRun = 32;

std::shared_ptr<const ZenthCalibration> zenth() {
  static const std::shared_ptr<const ZenthCalibration> cal = [] {
    auto loaded = ZenthCalibration::load(std::filesystem::path(ORVANE_CAL_DATA) / "zenth_calibration.json");
    return std::shared_ptr<const ZenthCalibration>(std::move(loaded).value());
  }();
  return cal;
}

calibration::BoxCalibration box() {
  return calibration::BoxCalibration(std::make_unique<ZenthCalibration>(*zenth()));
}

/// A Zenth-like frame: `columns` batches of `rows` points, 100 encoder steps apart.
std::vector<packet::SharedRawPoints> parts(int columns, int rows) {
  std::vector<packet::SharedRawPoints> out;
  for (int k = 0; k < columns; ++k) {
    auto part = std::make_shared<packet::RawPoints>();
    part->handle = kHandle;
    part->sequence_id = static_cast<std::uint32_t>(k);
    for (int j = 0; j < rows; ++j) {
      packet::RawPoint p;
      p.raw_x = kAhead + 100 * (k - columns / 2);
      p.raw_z = 1000 + 10 * j;
      p.range = static_cast<std::uint32_t>(8000 + 37 * j);
      p.intensity = static_cast<std::uint16_t>(300 + j);
      p.channel_id = static_cast<std::uint16_t>(j % 4);
      p.tx_value = static_cast<std::uint16_t>(1 + j % 3);
      part->points.push_back(p);
    }
    out.push_back(std::move(part));
  }
  return out;
}

RawFrame frame_of(const std::vector<packet::SharedRawPoints>& list) {
  auto frame = std::make_shared<RawFrameInner>();
  frame->parts = list;
  return frame;
}

// ---- Calibrator

void BM_CalibratorFrames(benchmark::State& state) {
  log::set_filter("off");
  const auto permits = static_cast<std::size_t>(state.range(0));
  const int batches = static_cast<int>(state.range(1));
  const auto list = parts(batches, 64 * 520 / batches);
  Runtime rt(Runtime::Options{"bench", 2, permits + 2});
  auto [tx, rx] = BoundedChannel<Frame>::create(kFramesPerRun * 2);
  Recipient<Frame> processor(std::make_unique<RecipientProxy<Frame>>(std::move(tx), next_address_index()));
  StageOptions options;
  options.permits = permits;
  Spawned<Calibrator> calibrator = [&] {
    auto guard = rt.enter();
    return Calibrator::create("calibrator_1", std::nullopt, [&](auto&) {
             return Result<Calibrator, Calibrator::Error>(Calibrator(kHandle, 1, box(), processor, nullptr, options));
           }).value();
  }();
  (void)calibrator.address.blocking_send(Activate{}).value().blocking_recv();
  for (auto _ : state) {
    for (int i = 0; i < kFramesPerRun; ++i) (void)calibrator.address.blocking_do_send(frame_of(list));
    for (int i = 0; i < kFramesPerRun; ++i) benchmark::DoNotOptimize(rx.blocking_recv());
  }
  state.SetItemsProcessed(state.iterations() * kFramesPerRun);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kFramesPerRun),
                                                  benchmark::Counter::kIsRate);
  (void)calibrator.address.blocking_do_send(Signal::Terminate);
  (void)calibrator.handle.wait();
}

void permit_counts(benchmark::internal::Benchmark* b) {
  const auto n = static_cast<std::int64_t>(available_processors());
  for (std::int64_t batches : {64, 1}) {
    for (std::int64_t p = 1; p <= n; p *= 2) b->Args({p, batches});
    if ((n & (n - 1)) != 0) b->Args({n, batches});
  }
}
BENCHMARK(BM_CalibratorFrames)->Apply(permit_counts)->ArgNames({"permits", "batches"})->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the same frames calibrated one after the other on this thread.
void BM_CalibratorFramesOneThread(benchmark::State& state) {
  const auto list = parts(64, 520);  // the same points however they are batched
  const auto cal = box();
  const std::vector<double> temperatures;
  for (auto _ : state) {
    for (const auto& part : list) benchmark::DoNotOptimize(calibrate_part(cal, temperatures, 33, *part));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CalibratorFramesOneThread)->Unit(benchmark::kMillisecond);

// ---- Image organizer

std::array<SharedFrameInfo, 2> stored(int columns, int rows) {
  auto g = std::make_shared<FrameInfo>();
  g->width = columns | 1;
  g->height = rows;
  g->spacing = 100;
  g->reference_x = 0.0;
  return {g, g};
}

void BM_ImageOrganization(benchmark::State& state) {
  const int columns = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  const auto list = parts(columns, rows);
  const auto geometry = stored(columns, rows);
  const std::vector<double> temperatures;
  for (auto _ : state) benchmark::DoNotOptimize(organize_frame(*zenth(), temperatures, 33, geometry, list));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImageOrganization)->Args({129, 192})->Args({1025, 520})->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: distance and reflectivity of every point of the frame on this thread.
void BM_ImageOrganizationPointsOneThread(benchmark::State& state) {
  const auto list = parts(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const ZenthCalibration& cal = *zenth();
  for (auto _ : state) {
    double sum = 0;
    for (const auto& part : list) {
      for (const auto& p : part->points) {
        const auto in = calibration::to_cal_raw_point(std::bit_cast<calibration::RawPoint>(p), 0.0F);
        const auto d = calibration::zenth::raw_to_image_distance(cal, p.channel_id, p.tx_value, p.flags, in.range);
        sum += (d.ok() ? d.value() : 0.0) + calibration::zenth::raw_to_image_reflectivity(cal, in);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImageOrganizationPointsOneThread)->Args({129, 192})->Args({1025, 520})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::bench

BENCHMARK_MAIN();
