// Frames per second through a sensor's frame aggregator and processor, for
// frames of about 100,000 points (1024 batches of 98), and the processor's
// copy of a frame's batches together alone, over batches out of the caches;
// beside a plain memcpy of the same frame's points measured in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <orvane/logging/writer.hpp>
#include <orvane/sensor/frame_aggregator.hpp>
#include <orvane/sensor/processor.hpp>

namespace orvane::bench {
namespace {

constexpr std::uint64_t kHandle = 0xC0A80001C0A8000Aull;
constexpr std::size_t kBatches = 1024;  // a multiple of the 128-batch burst
constexpr std::size_t kPointsPerBatch = 98;

/// One frame's batches, all of parity `parity`.
std::vector<packet::SharedPoints> frame_batches(std::uint16_t parity) {
  std::vector<packet::SharedPoints> out;
  for (std::size_t b = 0; b < kBatches; ++b) {
    auto batch = std::make_shared<packet::Points>();
    batch->handle = kHandle;
    batch->timestamp = 1000 + static_cast<std::int64_t>(b);
    batch->points.resize(kPointsPerBatch);
    for (std::size_t i = 0; i < kPointsPerBatch; ++i) {
      batch->points[i].x = static_cast<std::int32_t>(b * kPointsPerBatch + i);
      batch->points[i].flags = parity;
    }
    out.push_back(std::move(batch));
  }
  return out;
}

void BM_AggregatorToProcessor(benchmark::State& state) {
  log::set_writer_none();
  const std::vector<packet::SharedPoints> frames[2] = {frame_batches(0), frame_batches(4)};
  Runtime rt(Runtime::Options{"sdk", static_cast<std::size_t>(state.range(0))});
  auto guard = rt.enter();
  auto aggregator = sensor::FrameAggregator::run(sensor::FrameAggregator(kHandle, sensor::FrameAggregationMode::parity()),
                                                 "aggregator")
                        .value();
  auto processor = sensor::Processor::run(sensor::Processor{}, "processor").value();
  auto [tx, rx] = BoundedChannel<packet::SharedPoints>::create(8);
  Recipient<packet::SharedPoints> listener(std::make_unique<RecipientProxy<packet::SharedPoints>>(tx, next_address_index()));
  (void)processor.address.blocking_send(Observer<packet::SharedPoints>::Register(listener)).value().blocking_recv();
  (void)aggregator.address.blocking_send(Observer<sensor::Frame>::Register(processor.address.boxed<sensor::Frame>()))
      .value()
      .blocking_recv();
  // A frame closes at the first batch of the next one, which leaves with the
  // next burst: each round posts one frame and receives the one before.
  for (const auto& b : frames[0]) (void)aggregator.address.blocking_do_send(b);
  std::size_t round = 1;
  std::size_t points = 0;
  for (auto _ : state) {
    for (const auto& b : frames[round % 2]) (void)aggregator.address.blocking_do_send(b);
    auto frame = rx.blocking_recv();
    if (!frame) {
      state.SkipWithError("the listener channel closed");
      break;
    }
    points += (*frame)->points.size();
    ++round;
  }
  if (points != state.iterations() * kBatches * kPointsPerBatch) state.SkipWithError("points were lost");
  state.SetItemsProcessed(state.iterations());
  state.counters["points_per_frame"] = static_cast<double>(kBatches * kPointsPerBatch);
  (void)aggregator.address.blocking_do_send(Signal::Terminate);
  (void)processor.address.blocking_do_send(Signal::Terminate);
  (void)aggregator.handle.wait();
  (void)processor.handle.wait();
}

void BM_MemcpyFrame(benchmark::State& state) {
  const auto batches = frame_batches(0);
  for (auto _ : state) {
    std::vector<packet::Point> out(kBatches * kPointsPerBatch);
    packet::Point* at = out.data();
    for (const auto& b : batches) {
      std::memcpy(at, b->points.data(), b->points.size() * sizeof(packet::Point));
      at += b->points.size();
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

/// `concatenate` alone over frames whose batches have left the caches, as a
/// live frame's have by the time it closes: 64 frames of 2 MB taken in turn,
/// more than a processor's last-level cache holds.
void BM_ConcatenateColdFrame(benchmark::State& state) {
  std::vector<sensor::Frame> frames;
  for (int f = 0; f < 64; ++f) {
    auto inner = std::make_shared<sensor::FrameInner>();
    inner->parts = frame_batches(0);
    frames.push_back(std::move(inner));
  }
  auto buffers = std::make_shared<sensor::FrameBuffers>();
  std::size_t round = 0;
  for (auto _ : state) {
    auto points = sensor::concatenate(frames[round++ % frames.size()], buffers.get());
    benchmark::DoNotOptimize(points->points.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ConcatenateColdFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AggregatorToProcessor)->ArgName("workers")->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvane::bench

BENCHMARK_MAIN();
