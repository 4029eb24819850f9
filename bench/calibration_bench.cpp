// Calibration throughput: points calibrated per second on one core for both
// families, and the load time of full-size calibration files. References in
// the same run: one sine and cosine per point (the cost floor of a mirror
// angle) and a plain DOM parse of the same JSON text.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "orvane/calibration/box_calibration.hpp"
#include "orvane/calibration/qfx/calibration.hpp"
#include "orvane/calibration/zenth/image_angle.hpp"
#include "orvane/calibration/zenth/zenth_calibration.hpp"

namespace {

using namespace orvane::calibration;
using nlohmann::json;

// Large enough to use each of the 2048 Zenth channels four times and each of the 64 Qfx channels
// 128 times.
constexpr std::size_t BATCH = 8192;

// A file that can't be opened gives an empty string, which json::parse in the callers then rejects
// with an exception.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The test fixtures grown to full size: 96 lasers, or 2048 channels.
std::string qfx_text(int fine_tuning_switch) {
  json j = json::parse(read(std::filesystem::path(ORVANE_CAL_DATA) / "qfx_calibration.json"));
  json lasers = json::array();
  // Cycles through the first four entries, so the fixture must have at least four; laser 5 is a
  // copy of entry 1. The copies go to a separate array because the old one is still being read.
  for (int i = 0; i < 96; ++i) lasers.push_back(j["laser_calibrations"][i % 4]);
  j["laser_calibrations"] = lasers;
  // Has to follow the new array length, since the fixture's own count describes the shorter list.
  j["laser_count"] = 96;
  j["lens_distortion_fine_tuning_switch"] = fine_tuning_switch;
  return j.dump(1);
}

std::string zenth_text(int model) {
  json j = json::parse(read(std::filesystem::path(ORVANE_CAL_DATA) / "zenth_calibration.json"));
  json channels = json::array();
  for (int i = 0; i < 2048; ++i) channels.push_back(j["channels"][i % 4]);
  j["channels"] = channels;
  j["channel_count"] = 2048;
  // Emptied first so that no old entries stay in front; the loop then adds one entry per channel,
  // alternating 0 and 1.
  j["rx_to_tx_map"] = json::array();
  for (int i = 0; i < 2048; ++i) j["rx_to_tx_map"].push_back(i % 2);
  j["model"] = model;
  return j.dump(1);
}

// A file of its own for each text: mkstemps picks a name no other file has.
class TempText {
 public:
  // The object owns the file and deletes it at the end of its life, so whoever reads the path must
  // do so before then.
  explicit TempText(const std::string& text) {
    std::string name = (std::filesystem::temp_directory_path() / "orvane-cal-bench-XXXXXX.json").string();
    // mkstemps overwrites the six X's in place, hence the writable buffer; 5 is the length of the
    // ".json" suffix it must leave alone.
    const int fd = ::mkstemps(name.data(), 5);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemps");
    ::close(fd);
    path_ = name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anyone loads it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  ~TempText() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

BoxCalibration load_qfx(int fine_tuning_switch) {
  // The file is needed only during the load and is gone when the function returns.
  const TempText file(qfx_text(fine_tuning_switch));
  return BoxCalibration(qfx::Calibration::load(file.path()).value());
}

BoxCalibration load_zenth(int model) {
  const TempText file(zenth_text(model));
  return BoxCalibration(zenth::ZenthCalibration::load(file.path()).value());
}

std::vector<CalRawPoint> qfx_points() {
  std::vector<CalRawPoint> points(BATCH);
  for (std::size_t i = 0; i < BATCH; ++i) {
    CalRawPoint& p = points[i];
    // The cast to int comes before the subtraction because an unsigned value would wrap below
    // zero; the result runs from -1800 to 1752. The periods 97 and 89 share no factor, so a pair
    // of encoder values repeats only after 8633 points, more than a batch holds.
    p.encoder_a = static_cast<float>(static_cast<int>(i % 97) * 37 - 1800);
    p.encoder_b = static_cast<float>(static_cast<int>(i % 89) * 31 - 1400);
    // Scatters the ranges over 2000 to 41999 without a repeat in the batch, as 7919 and 40000
    // share no factor. Point 6 gives 47514 % 40000 + 2000 = 9514.
    p.range = static_cast<float>(2000 + (i * 7919) % 40000);
    p.intensity = static_cast<float>(i % 1000);
    // Lasers with a row in the model-22 drift table, so that every point
    // goes the whole way.
    p.channel = static_cast<std::uint16_t>(i % 64);
    p.tx_index = static_cast<std::uint16_t>(i % 32);
    // Alternates between 0 and 4 in runs of 1024 points: 0 for points 0 to 1023, 4 for 1024 to
    // 2047.
    p.flags = static_cast<std::uint16_t>((i / 1024) % 2 * 4);
    p.temperature = 25.0F;
  }
  return points;
}

// `points_per_encoder` raw points share one primary encoder value, as the
// points of one Zenth packet do; 1 makes every point different.
std::vector<CalRawPoint> zenth_points(std::size_t points_per_encoder) {
  std::vector<CalRawPoint> points(BATCH);
  for (std::size_t i = 0; i < BATCH; ++i) {
    CalRawPoint& p = points[i];
    // points_per_encoder must not be 0. With 128, points 0 to 127 get 60000 and point 128 gets
    // 60097, 64 values in all; with 1 the product passes 190000 and wraps, and the values still
    // all differ.
    p.encoder_a = static_cast<float>(60000 + (i / points_per_encoder) * 97 % 190000);
    p.encoder_b = static_cast<float>(static_cast<int>(i % 101) * 60 - 3000);
    p.range = static_cast<float>(2000 + (i * 7919) % 40000);
    p.intensity = static_cast<float>(i % 1000);
    p.channel = static_cast<std::uint16_t>(i % 2048);
    // Runs from 1 to 31 and leaves out 0, unlike the Qfx points.
    p.tx_index = static_cast<std::uint16_t>(1 + i % 31);
    p.flags = static_cast<std::uint16_t>((i / 1024) % 2 * 4);
    p.temperature = 25.0F;
  }
  return points;
}

// The share of flagged points shows how many left the calculation early.
double flagged_share(const std::vector<CalPoint>& out) {
  std::size_t flagged = 0;
  for (const CalPoint& p : out) flagged += (p.flags & point_flag::INVALID) != 0 ? 1 : 0;
  // Needs a non-empty vector, as 0 / 0 would give NaN; 2048 flagged points of 8192 give 0.25.
  return static_cast<double>(flagged) / static_cast<double>(out.size());
}

void run(benchmark::State& state, const BoxCalibration& box, const std::vector<CalRawPoint>& points) {
  // Allocated once and overwritten by each pass, so the loop times no allocation.
  std::vector<CalPoint> out(points.size());
  for (auto _ : state) {
    box.calibrate(points, out);
    benchmark::DoNotOptimize(out.data());
    // Together with DoNotOptimize this makes the compiler treat the results as read, so it can't
    // drop the writes to out.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
  // Taken from the last pass, after the timing has ended; the input is the same for each pass.
  state.counters["flagged"] = flagged_share(out);
}

void BM_QfxLensModel(benchmark::State& state) {
  // The library may call a benchmark function several times to settle the iteration count; static
  // keeps the load to the first call.
  static const BoxCalibration box = load_qfx(1);
  run(state, box, qfx_points());
}
void BM_QfxBezier(benchmark::State& state) {
  static const BoxCalibration box = load_qfx(2);
  run(state, box, qfx_points());
}
void BM_ZenthModel33FullyCorrected(benchmark::State& state) {
  // Shared by both arguments, which change only how many points have the same encoder value.
  static const BoxCalibration box = load_zenth(33);
  run(state, box, zenth_points(static_cast<std::size_t>(state.range(0))));
}
void BM_ZenthModel34(benchmark::State& state) {
  static const BoxCalibration box = load_zenth(34);
  run(state, box, zenth_points(static_cast<std::size_t>(state.range(0))));
}
void BM_ZenthImageAngle(benchmark::State& state) {
  static const BoxCalibration box = load_zenth(33);
  const auto points = zenth_points(static_cast<std::size_t>(state.range(0)));
  std::vector<CalPoint> out(points.size());
  for (auto _ : state) {
    // The pointer is dereferenced without a check, which relies on load_zenth having put a Zenth
    // calibration in the box.
    zenth::raw_to_image_angle(*box.zenth(), points, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
  state.counters["flagged"] = flagged_share(out);
}
// Reference: one sine and one cosine per point.
void BM_ReferenceSinCos(benchmark::State& state) {
  const auto points = zenth_points(1);
  std::vector<double> out(points.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      // The factor turns encoder values of 60000 to 249999 into angles of about 0.12 to 0.5
      // radians.
      const double angle = points[i].encoder_a * 2e-6;
      out[i] = std::sin(angle) + std::cos(angle);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
}

void BM_LoadQfxFile(benchmark::State& state) {
  // Written before the loop and kept until the function returns, so only loading is timed and the
  // file still exists when its size is asked for below.
  const TempText file(qfx_text(1));
  for (auto _ : state) benchmark::DoNotOptimize(qfx::Calibration::load(file.path()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(file.path())));
}
void BM_LoadZenthFile(benchmark::State& state) {
  const TempText file(zenth_text(33));
  for (auto _ : state) benchmark::DoNotOptimize(zenth::ZenthCalibration::load(file.path()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(file.path())));
}
void BM_LoadZenthBlob(benchmark::State& state) {
  // Writes the default record's raw bytes rather than the fixture's values. Its size differs from
  // that of the JSON text, so compare load times with BM_LoadZenthFile, not bytes per second.
  const auto record = zenth::ZenthCalibration::default_boxed();
  const auto bytes = record->bytes();
  const TempText file(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  for (auto _ : state) benchmark::DoNotOptimize(zenth::ZenthCalibration::load_blob(file.path()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
// Reference: nlohmann/json's own DOM parse of the Zenth text, already in memory.
void BM_ReferenceDomParseZenthText(benchmark::State& state) {
  // The same text that BM_LoadZenthFile loads, so the two byte rates can be set side by side.
  const std::string text = zenth_text(33);
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_QfxLensModel);
BENCHMARK(BM_QfxBezier);
// 128 gives 64 different primary encoder values in a batch, 1 gives 8192, which shows what sharing
// a value is worth.
BENCHMARK(BM_ZenthModel33FullyCorrected)->Arg(128)->Arg(1);
BENCHMARK(BM_ZenthModel34)->Arg(128)->Arg(1);
BENCHMARK(BM_ZenthImageAngle)->Arg(128)->Arg(1);
BENCHMARK(BM_ReferenceSinCos);
BENCHMARK(BM_LoadQfxFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadZenthFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadZenthBlob)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceDomParseZenthText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
