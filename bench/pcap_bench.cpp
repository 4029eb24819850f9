// Pcap replay without pacing: the record reader and packet builder turning a
// capture into Packets for one consumer that drops them, and a whole file
// source at speed 0 feeding one subscriber that drops them, next to a plain
// fread of the same file in the same run. The captures are generated here:
// lidar-like traffic of 1,400-byte datagrams, and 3,712-byte datagrams sent
// as three IPv4 fragments each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orvane/source/file/file_source.hpp"
#include "orvane/source/pcap/reader.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void be16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// One Ethernet/IPv4 frame carrying `ip_payload` at fragment offset `offset` (bytes).
void frame(Bytes& f, std::uint32_t sec, std::uint32_t usec, std::uint16_t id, std::size_t offset, bool more,
           const std::uint8_t* ip_payload, std::size_t n) {
  const auto incl = static_cast<std::uint32_t>(14 + 20 + n);
  le32(f, sec);
  le32(f, usec);
  le32(f, incl);
  le32(f, incl);
  const std::uint8_t mac[12] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
  f.insert(f.end(), mac, mac + 12);
  be16(f, 0x0800);
  f.push_back(0x45);
  f.push_back(0);
  be16(f, static_cast<std::uint16_t>(20 + n));
  be16(f, id);
  be16(f, static_cast<std::uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
  f.push_back(64);
  f.push_back(17);
  be16(f, 0);
  const std::uint8_t addresses[8] = {192, 168, 1, 10, 192, 168, 1, 2};
  f.insert(f.end(), addresses, addresses + 8);
  f.insert(f.end(), ip_payload, ip_payload + n);
}

// A capture of about `target` bytes; `fragmented` picks 3,712-byte datagrams in fragments.
std::string write_capture(const char* name, std::size_t target, bool fragmented) {
  Bytes f;
  le32(f, 0xA1B2C3D4);
  le32(f, 0x00040002);  // version 2.4
  le32(f, 0);
  le32(f, 0);
  le32(f, 0xFFFF);  // snap_len
  le32(f, 1);       // Ethernet
  const std::size_t payload = fragmented ? 3712 : 1400;
  Bytes udp(8 + payload);
  udp[0] = 0x09;
  udp[1] = 0x40;
  udp[2] = 0x22;
  udp[3] = 0x68;
  udp[4] = static_cast<std::uint8_t>(udp.size() >> 8);
  udp[5] = static_cast<std::uint8_t>(udp.size());
  for (std::size_t i = 8; i < udp.size(); ++i) udp[i] = static_cast<std::uint8_t>(i * 13);
  std::uint32_t usec = 0;
  std::uint16_t id = 0;
  while (f.size() < target) {
    ++id;
    if (!fragmented) {
      frame(f, 1700000000, usec++ % 1000000, id, 0, false, udp.data(), udp.size());
      continue;
    }
    for (std::size_t at = 0; at < udp.size(); at += 1480) {
      const std::size_t n = std::min<std::size_t>(1480, udp.size() - at);
      frame(f, 1700000000, usec++ % 1000000, id, at, at + n < udp.size(), udp.data() + at, n);
    }
  }
  const std::string path = (std::filesystem::temp_directory_path() / (std::string(name) + "-" +
                                                                      std::to_string(::getpid()) + ".pcap"))
                               .string();
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fwrite(f.data(), 1, f.size(), out) != f.size() || std::fclose(out) != 0) std::abort();
  return path;
}

constexpr std::size_t CAPTURE_SIZE = std::size_t{8} << 20;

const std::string& plain_capture() {
  static const std::string path = write_capture("orvane-pcap-bench", CAPTURE_SIZE, false);
  return path;
}
const std::string& fragmented_capture() {
  static const std::string path = write_capture("orvane-pcap-bench-frag", CAPTURE_SIZE, true);
  return path;
}

// Reference: the same file read with fread into a 1 MiB buffer.
void plain_fread(benchmark::State& state, const std::string& path) {
  std::vector<char> buffer(std::size_t{1} << 20);
  std::size_t total = 0;
  for (auto _ : state) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
      total += n;
      benchmark::DoNotOptimize(buffer.data());
    }
    std::fclose(in);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void replay(benchmark::State& state, const std::string& path) {
  std::size_t total = 0;
  std::size_t packets = 0;
  for (auto _ : state) {
    auto reader = orvane::PcapReader::open(path);
    if (!reader.ok()) {
      state.SkipWithError("cannot open the capture");
      return;
    }
    while (auto item = reader->next()) {
      benchmark::DoNotOptimize(item->value().payload().data());  // the null consumer
      ++packets;
    }
    total += std::filesystem::file_size(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}

// The file source actor on its own single-thread runtime, as the system runs
// it: reads on the blocking pool, broadcaster, one subscriber on another thread.
// Without the subscriber, the broadcaster drops every packet on the source's
// thread: what remains is the source's own work, and the difference is what
// handing each packet to another thread costs.
void source_replay(benchmark::State& state, const std::string& path, bool subscribed = true) {
  static orvane::Runtime runtime(orvane::Runtime::Options{"file-source", 1});
  std::size_t total = 0;
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> sleeps{0};
  for (auto _ : state) {
    orvane::FileSourceConfig config{.path = path, .start_without_index = true, .start_paused = true, .speed = 0};
    auto made = orvane::FileSource::make(config);
    if (!made.ok()) {
      state.SkipWithError("cannot open the capture");
      return;
    }
    std::optional<orvane::Spawned<orvane::FileSource>> source;
    {
      auto guard = runtime.enter();
      source.emplace(orvane::FileSource::run(std::move(made).value(), "file").value());
    }
    std::thread drain;
    if (subscribed) {
      auto [subscriber, rx] = orvane::Recipient<orvane::Packet>::create();
      drain = std::thread([&packets, &sleeps, rx = std::move(rx)]() mutable {
        while (auto p = rx.blocking_recv()) {
          benchmark::DoNotOptimize(p->payload().data());
          packets.fetch_add(1, std::memory_order_relaxed);
        }
        // The subscriber's sleeps: each is a park in its receive and a wake-up
        // the source paid for.
        rusage usage{};
        if (::getrusage(RUSAGE_THREAD, &usage) == 0) sleeps.fetch_add(static_cast<std::uint64_t>(usage.ru_nvcsw));
      });
      (void)source->address.blocking_send(orvane::Observer<orvane::Packet>::Register(subscriber)).value().blocking_recv();
    }
    (void)source->address.blocking_send(orvane::source::command::Resume{}).value().blocking_recv();
    (void)source->handle.wait();  // the end of the capture ends the source
    if (drain.joinable()) drain.join();
    total += std::filesystem::file_size(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  if (!subscribed) return;
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(packets.load()), benchmark::Counter::kIsRate);
  state.counters["sleeps/iteration"] =
      benchmark::Counter(static_cast<double>(sleeps.load()), benchmark::Counter::kAvgIterations);
}

void BM_FreadPlain(benchmark::State& state) { plain_fread(state, plain_capture()); }
void BM_ReplayPlain(benchmark::State& state) { replay(state, plain_capture()); }
void BM_SourcePlain(benchmark::State& state) { source_replay(state, plain_capture()); }
void BM_SourcePlainUnsubscribed(benchmark::State& state) { source_replay(state, plain_capture(), false); }
void BM_FreadFragmented(benchmark::State& state) { plain_fread(state, fragmented_capture()); }
void BM_ReplayFragmented(benchmark::State& state) { replay(state, fragmented_capture()); }
void BM_SourceFragmented(benchmark::State& state) { source_replay(state, fragmented_capture()); }

BENCHMARK(BM_FreadPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplayPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SourcePlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SourcePlainUnsubscribed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FreadFragmented)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplayFragmented)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SourceFragmented)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    std::filesystem::remove(plain_capture(), ec);
    std::filesystem::remove(fragmented_capture(), ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Cleanup cleanup;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
