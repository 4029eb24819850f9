// Packets per second and output bytes per second of every pure packet decoder,
// each next to memcpy of the same output size measured in the same run. The
// closing table gives every decoder's byte rate as a share of its memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <orvane/packet/hrad.hpp>
#include <orvane/packet/panic.hpp>
#include <orvane/packet/sensor_info.hpp>
#include <orvane/packet/srax.hpp>
#include <orvane/packet/stdv.hpp>
#include <orvane/packet/waveform.hpp>
#include <orvane/packet/zenth.hpp>
#include <packet_builders.hpp>

#include "packet/batch_pool.hpp"

namespace {

using namespace orvane::packet;
using namespace orvane::packet::testing;

constexpr PacketOrigin ORIGIN{0xC0A80001C0A8000Aull, 1'700'000'000'000'000};

std::mt19937 rng(12345);
std::uint32_t any(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); }

// ---- packets ---------------------------------------------------------------

Bytes stdv_packet() {
  StdvPacket p;
  for (int i = 0; i < 137; ++i) {
    p.points.push_back({static_cast<std::int16_t>(any(65536) - 32768), static_cast<std::uint16_t>(any(65536)),
                        static_cast<std::int16_t>(any(65536) - 32768), static_cast<std::uint8_t>(any(256)),
                        static_cast<std::uint8_t>(any(10)), static_cast<std::uint8_t>(any(64)),
                        static_cast<std::uint8_t>(any(256))});
  }
  return p.build();
}

Bytes zenth_v7_packet() {
  ZenthV7Packet p;
  p.parity_word = 0xC0000000u;
  p.encoder_word = 0x4567;
  for (auto& r : p.records) {
    r = {static_cast<std::uint16_t>(any(65536)), static_cast<std::uint16_t>(any(65536)),
         static_cast<std::uint8_t>(any(256)), static_cast<std::uint8_t>(any(256)), static_cast<std::uint8_t>(any(256))};
  }
  return p.build();
}

Bytes zenth_v4_packet() {
  ZenthV4Packet p;
  p.header_form = 68;
  p.parity_word = 0xC0000000u;
  for (std::size_t i = 0; i < 40; ++i) p.transmitters[i] = static_cast<std::uint8_t>(i);
  for (auto& r : p.records) {
    // About a third are reference points near 1000, others spread around them.
    const bool reference = any(3) == 0;
    r = {static_cast<std::uint16_t>(reference ? 1000 + any(20) : 800 + any(400)),
         static_cast<std::uint16_t>(any(2) ? 3000 + any(1000) : 0), static_cast<std::uint16_t>(any(65536)),
         static_cast<std::uint8_t>((reference ? 0x40 : 0) | any(16))};
  }
  return p.build();
}

// Sets of four packets of 130 channels; each set has its own timestamp.
std::vector<Bytes> hrad_packets(std::size_t sets) {
  std::vector<Bytes> out;
  for (std::size_t s = 0; s < sets; ++s) {
    for (std::uint16_t i = 0; i < 4; ++i) {
      HradPacket p;
      p.sequence_id = static_cast<std::uint32_t>(4 * s + i);
      p.timestamp = 1'000'000 + 100 * s;
      p.parity_byte = s & 1;
      p.encoder = any(1u << 24);
      p.first_channel = static_cast<std::uint16_t>(130 * i);
      for (int k = 0; k < 130; ++k) {
        p.points.push_back({any(200'000), static_cast<std::uint16_t>(any(4096)), static_cast<std::uint8_t>(any(10))});
      }
      p.trailer = HradTrailer{};
      for (std::size_t t = 0; t < 40; ++t) p.trailer->transmitters[t] = static_cast<std::uint8_t>(any(256));
      out.push_back(p.build());
    }
  }
  return out;
}

Bytes srax_packet() {
  SraxPacket p;
  for (int i = 0; i < 120; ++i) {
    p.points.push_back({static_cast<std::int16_t>(any(65536) - 32768), static_cast<std::int16_t>(any(65536) - 32768),
                        any(0xFFFFFFFFu), static_cast<std::uint8_t>(any(64)), static_cast<std::uint8_t>(any(64)),
                        static_cast<std::uint8_t>(any(256)), static_cast<std::uint8_t>(any(20))});
  }
  return p.build();
}

Bytes infz_packet() {
  InfzPacket p;
  p.version = 1;
  p.model = 34;
  p.body = Bytes(44, 3);
  p.payload = Bytes(1024, 5);
  return p.build();
}

Bytes adcp_packet() {
  AdcpPacket p;
  p.timestamp = 1'700'000'000'000'000;
  p.noise_word = any(1u << 16);
  p.peak_word = any(0xFFFFFFFFu);
  p.channel_word = static_cast<std::uint16_t>(any(1u << 16));
  p.samples.resize(WAVEFORM_SAMPLES_SIZE);
  for (auto& b : p.samples) b = static_cast<std::uint8_t>(any(256));
  return p.build();
}

Bytes adcs_packet() {
  AdcsPacket p;
  p.channel = 17;
  // A noise floor with one echo, as a histogram looks.
  for (std::size_t i = 0; i < p.bins.size(); ++i) p.bins[i] = static_cast<std::uint16_t>(20 + any(10));
  for (std::size_t i = 300; i < 310; ++i) p.bins[i] = static_cast<std::uint16_t>(400 + any(200));
  return p.build();
}

Bytes panic_packet() {
  PanicPacket p;
  p.u32_4 = 7;
  p.u64_20 = 1'700'000'000;
  p.bytes_12 = {'f', 'a', 'u', 'l', 't', 0, 0, 0};
  return p.build();
}

// ---- decoders ---------------------------------------------------------------

void finish(benchmark::State& state, std::size_t output_bytes_per_packet) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output_bytes_per_packet));
  state.counters["out_bytes"] = static_cast<double>(output_bytes_per_packet);
}

void BM_Stdv(benchmark::State& state) {
  const Bytes packet = stdv_packet();
  SequenceTable sequences;
  for (auto _ : state) {
    auto r = parse_stdv(packet, ORIGIN, sequences);
    benchmark::DoNotOptimize(r);
  }
  finish(state, 137 * sizeof(Point));
}

void BM_ZenthV7(benchmark::State& state) {
  const Bytes packet = zenth_v7_packet();
  stdv::Config settings;
  settings.intensity_mode = static_cast<zenth::IntensityMode>(state.range(0));
  SequenceTable sequences;
  std::size_t points = 0;
  for (auto _ : state) {
    auto r = parse_zenth_v7(packet, ORIGIN, sequences, &settings);
    points = r.value()->points.size();
    benchmark::DoNotOptimize(r);
  }
  finish(state, points * sizeof(RawPoint));
}

void BM_ZenthV4Ghost(benchmark::State& state) {
  // Several packets in turn: which points are ghosts changes from packet to
  // packet, as it does in a scene, so it cannot be learnt by the branch predictor.
  std::vector<Bytes> packets;
  for (int i = 0; i < 16; ++i) packets.push_back(zenth_v4_packet());
  stdv::Config settings;
  settings.ghost_threshold = 100;
  settings.rx_to_tx_map = std::vector<std::uint16_t>(4096, 7);
  SequenceTable sequences;
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = parse_zenth_v4(packets[i], ORIGIN, sequences, &settings);
    benchmark::DoNotOptimize(r);
    if (++i == packets.size()) i = 0;
  }
  finish(state, 520 * sizeof(RawPoint));
}

void BM_ZenthV4Plain(benchmark::State& state) {
  std::vector<Bytes> packets;
  for (int i = 0; i < 16; ++i) packets.push_back(zenth_v4_packet());
  SequenceTable sequences;
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = parse_zenth_v4(packets[i], ORIGIN, sequences, nullptr);
    benchmark::DoNotOptimize(r);
    if (++i == packets.size()) i = 0;
  }
  finish(state, 520 * sizeof(RawPoint));
}

/// A decoder of one record per packet (waveforms, panic messages).
template <class Output, class Parse>
void run_record(benchmark::State& state, const Bytes& packet, Parse parse) {
  for (auto _ : state) {
    auto r = parse(packet, ORIGIN);
    if (!r.ok()) {
      state.SkipWithError("the packet did not decode");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  finish(state, sizeof(Output));
}

void BM_Adcp(benchmark::State& state) { run_record<Waveform>(state, adcp_packet(), parse_adcp); }
void BM_Adcs(benchmark::State& state) { run_record<Waveform>(state, adcs_packet(), parse_adcs); }
void BM_Panic(benchmark::State& state) { run_record<PanicMessage>(state, panic_packet(), parse_panic); }

void run_hrad(benchmark::State& state, const std::vector<Bytes>& packets) {
  HradAssembler assembler;
  hrad::Config settings;
  settings.rx_to_tx_map = std::vector<std::uint16_t>(1040, 3);
  std::size_t i = 0;
  std::size_t emitted = 0;
  for (auto _ : state) {
    auto r = assembler.push(packets[i], ORIGIN, &settings);
    if (r.ok() && r.value()) ++emitted;
    benchmark::DoNotOptimize(r);
    if (++i == packets.size()) i = 0;
  }
  if (emitted == 0 && state.iterations() > 8) state.SkipWithError("no set was emitted");
  // A packet's share of the set it belongs to: 130 raw points.
  finish(state, 130 * sizeof(RawPoint));
}

void BM_HradSets(benchmark::State& state) { run_hrad(state, hrad_packets(64)); }

void BM_Hlz4Sets(benchmark::State& state) {
  std::vector<Bytes> packed;
  for (const Bytes& p : hrad_packets(64)) packed.push_back(hlz4(p));
  run_hrad(state, packed);
}

void BM_Srax(benchmark::State& state) {
  const Bytes packet = srax_packet();
  for (auto _ : state) {
    auto r = parse_srax(packet, ORIGIN);
    benchmark::DoNotOptimize(r);
  }
  finish(state, 120 * sizeof(RawPoint));
}

void BM_Infz(benchmark::State& state) {
  const Bytes packet = infz_packet();
  for (auto _ : state) {
    auto r = parse_infz(packet, ORIGIN);
    benchmark::DoNotOptimize(r);
  }
  finish(state, sizeof(SensorInfo));
}

// The allocation every decoder of a batch makes before decoding anything: the
// shared record and its zero-filled array. It bounds each decoder's share.
template <class Batch>
void BM_BatchFloor(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto batch = std::make_shared<Batch>();
    batch->points.resize(n);
    benchmark::DoNotOptimize(batch->points.data());
  }
  finish(state, n * sizeof(typename decltype(Batch::points)::value_type));
}

// The same from the pool the decoders of whole batches take theirs from.
template <class Batch>
void BM_PooledFloor(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto batch = pool::take_batch<Batch>(n);
    benchmark::DoNotOptimize(batch->points.data());
  }
  finish(state, n * sizeof(typename decltype(Batch::points)::value_type));
}

// ---- the reference ------------------------------------------------------------

// memcpy's rate depends on where source and destination sit in their cache
// lines (at 1432 bytes, twice as fast with both on a line boundary), and where
// heap vectors sit depends on what ran before. The copy goes through all
// sixteen 16-byte placements of the two in turn, sixty-four copies at each,
// so that the reference is that of heap memory at large, the same in every
// build and run.
void BM_Memcpy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t LINE = 64;
  std::vector<std::uint8_t> src_bytes(n + 2 * LINE, 1), dst_bytes(n + 2 * LINE);
  const auto line_start = [](std::vector<std::uint8_t>& v) {
    const auto address = reinterpret_cast<std::uintptr_t>(v.data());
    return v.data() + (LINE - address % LINE) % LINE;
  };
  std::uint8_t* const src = line_start(src_bytes);
  std::uint8_t* const dst = line_start(dst_bytes);
  std::size_t k = 0;
  for (auto _ : state) {
    const std::size_t placement = (k++ >> 6) & 15;
    std::memcpy(dst + 16 * (placement & 3), src + 16 * (placement >> 2), n);
    benchmark::ClobberMemory();
  }
  finish(state, n);
}

BENCHMARK(BM_Stdv);
BENCHMARK(BM_Memcpy)->Name("memcpy/stdv")->Arg(137 * sizeof(Point));
BENCHMARK(BM_ZenthV7)->Name("zenth_v7/tof")->Arg(0);
BENCHMARK(BM_ZenthV7)->Name("zenth_v7/ambient")->Arg(1);
BENCHMARK(BM_Memcpy)->Name("memcpy/zenth_v7_520")->Arg(520 * sizeof(RawPoint));
BENCHMARK(BM_ZenthV7)->Name("zenth_v7/ambient_x3")->Arg(2);
BENCHMARK(BM_Memcpy)->Name("memcpy/zenth_v7_1560")->Arg(1560 * sizeof(RawPoint));
BENCHMARK(BM_ZenthV4Ghost)->Name("zenth_v4/ghost");
BENCHMARK(BM_Memcpy)->Name("memcpy/zenth_v4")->Arg(520 * sizeof(RawPoint));
BENCHMARK(BM_ZenthV4Plain)->Name("zenth_v4/without_settings");
BENCHMARK(BM_HradSets)->Name("hrad/sets");
BENCHMARK(BM_Hlz4Sets)->Name("hlz4/sets");
BENCHMARK(BM_Memcpy)->Name("memcpy/hrad_packet")->Arg(130 * sizeof(RawPoint));
BENCHMARK(BM_Srax)->Name("srax");
BENCHMARK(BM_Memcpy)->Name("memcpy/srax")->Arg(120 * sizeof(RawPoint));
BENCHMARK(BM_Infz)->Name("infz");
BENCHMARK(BM_Adcp)->Name("adcp");
BENCHMARK(BM_Adcs)->Name("adcs");
BENCHMARK(BM_Memcpy)->Name("memcpy/waveform")->Arg(sizeof(Waveform));
BENCHMARK(BM_Panic)->Name("panic");
BENCHMARK(BM_Memcpy)->Name("memcpy/panic")->Arg(sizeof(PanicMessage));
BENCHMARK(BM_BatchFloor<Points>)->Name("floor/points_137")->Arg(137);
BENCHMARK(BM_BatchFloor<RawPoints>)->Name("floor/raw_points_520")->Arg(520);
BENCHMARK(BM_PooledFloor<Points>)->Name("floor/pooled_points_137")->Arg(137);
BENCHMARK(BM_PooledFloor<RawPoints>)->Name("floor/pooled_raw_points_520")->Arg(520);
BENCHMARK(BM_Memcpy)->Name("memcpy/infz")->Arg(sizeof(SensorInfo));

// Prints the usual table, then each decoder's byte rate beside the memcpy
// run of the same output size.
class ShareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions, only the medians enter the table.
      if (run.run_type == Run::RT_Aggregate ? run.aggregate_name != "median" : run.repetitions > 1) continue;
      const auto it = run.counters.find("bytes_per_second");
      const auto size = run.counters.find("out_bytes");
      if (it == run.counters.end() || size == run.counters.end()) continue;
      const std::string name = run.benchmark_name();
      const auto bytes = static_cast<std::size_t>(size->second.value);
      if (name.rfind("memcpy/", 0) == 0) {
        memcpy_[bytes] = it->second.value;
      } else {
        decoders_.push_back({name, bytes, it->second.value});
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-26s %10s %12s %12s %8s\n", "decoder", "out bytes", "decode MB/s", "memcpy MB/s", "share");
    for (const Entry& e : decoders_) {
      const auto m = memcpy_.find(e.bytes);
      const double reference = m == memcpy_.end() ? 0.0 : m->second;
      std::printf("%-26s %10zu %12.0f %12.0f %7.1f%%\n", e.name.c_str(), e.bytes, e.rate / 1e6, reference / 1e6,
                  reference > 0 ? 100.0 * e.rate / reference : 0.0);
    }
  }

 private:
  struct Entry {
    std::string name;
    std::size_t bytes;
    double rate;
  };
  std::vector<Entry> decoders_;
  std::map<std::size_t, double> memcpy_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
