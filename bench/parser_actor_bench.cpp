// Packets per second through the actor path a packet takes in the library,
// a source's broadcaster, then a parser actor, then a listener that only
// counts, each beside the pure decoder of the same packets measured in the
// same run.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <orvane/logging/writer.hpp>
#include <orvane/packet/stdv.hpp>
#include <orvane/packet/zenth.hpp>
#include <orvane/parser/stdv_parser.hpp>
#include <orvane/source/broadcaster.hpp>
#include <packet_builders.hpp>

namespace orvane::bench {
namespace {

using namespace packet::testing;

// Packets per iteration on both paths, so their item rates compare directly. 20,000 is 312 rounds
// of the 64 packets plus 32 more, so sequence ids fall from 63 back to 0 at each wrap.
constexpr int kPackets = 20000;
constexpr std::uint64_t kHandle = 0xC0A80001C0A8000Aull;

// The fixed seed gives the same draws in each run, but the generator is shared, so the bytes a
// benchmark gets depend on which ones drew before it.
std::mt19937 rng(12345);
// Draws from 0 to n - 1. n must be at least 1, as 0 would wrap to the full 32-bit range.
std::uint32_t any(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); }

/// 64 packets of consecutive sequence ids, replayed in a loop.
std::vector<Packet> packets(bool zenth) {
  std::vector<Packet> out;
  for (std::uint32_t s = 0; s < 64; ++s) {
    Bytes bytes;
    if (zenth) {
      ZenthV7Packet p;
      p.sequence_id = s;
      p.timestamp = 1000 * s;
      for (auto& r : p.records) {
        r = {static_cast<std::uint16_t>(any(65536)), static_cast<std::uint16_t>(any(65536)),
             static_cast<std::uint8_t>(any(256)), static_cast<std::uint8_t>(any(256)), static_cast<std::uint8_t>(any(256))};
      }
      bytes = p.build();
    } else {
      StdvPacket p;
      p.sequence_id = s;
      for (int i = 0; i < 137; ++i) {
        // The subtraction is unsigned and wraps; the cast brings it back into range: a draw of 0
        // becomes 0xFFFF8000 and then -32768, a draw of 65535 becomes 32767.
        p.points.push_back({static_cast<std::int16_t>(any(65536) - 32768), static_cast<std::uint16_t>(any(65536)),
                            static_cast<std::int16_t>(any(65536) - 32768), static_cast<std::uint8_t>(any(256)),
                            static_cast<std::uint8_t>(any(10)), static_cast<std::uint8_t>(any(64)),
                            static_cast<std::uint8_t>(any(256))});
      }
      bytes = p.build();
    }
    out.push_back(Packet::make(bytes, {}, kHandle, 1'700'000'000'000'000));
  }
  return out;
}

// Asks the listener for its count. It queues behind the records already sent, so the reply
// includes them.
struct Total {
  using Reply = long;
};

/// A listener that only counts what it gets. Counting never waits, so its
/// handlers finish without a coroutine frame, as the parsers' do: the empty
/// task says the delivery is done.
class NullListener : public Actor<NullListener> {
 public:
  using Error = MessageError;
  Task<void> handle(packet::SharedPoints, Context<NullListener>&) {
    ++count_;
    return {};
  }
  Task<void> handle(packet::SharedRawPoints, Context<NullListener>&) {
    ++count_;
    return {};
  }
  Task<long> handle(Total, Context<NullListener>&) { co_return count_; }

 private:
  long count_ = 0;
};

// Sends n packets, each broadcast awaited before the next begins. The coroutine holds input by
// reference, so the caller must keep the vector alive until the task is done; actor_path waits for
// it in the same statement.
Task<void> pump(Recipient<Packet> parser, const std::vector<Packet>& input, int n) {
  Broadcaster broadcaster;
  broadcaster.subscribe(std::move(parser));
  for (int i = 0; i < n; ++i) co_await broadcaster.broadcast(input[static_cast<std::size_t>(i) % input.size()]);
  co_await broadcaster.close();
}

// M must be the record type the parser makes from the packets that zenth selects, because the
// listener is registered for M alone and its count is checked at the end.
template <class M>
void actor_path(benchmark::State& state, bool zenth) {
  log::set_writer_none();
  const auto input = packets(zenth);
  Runtime rt(Runtime::Options{"sdk", static_cast<std::size_t>(state.range(0))});
  auto guard = rt.enter();
  long delivered = 0;
  for (auto _ : state) {
    // Both actors are new in each iteration, so the count starts at 0 and their start and shutdown
    // are timed too, spread over 20,000 packets.
    auto parser = STDVParser::run(STDVParser{}, "stdv").value();
    auto listener = NullListener::run(NullListener{}, "null").value();
    (void)parser.address.blocking_send(Observer<M>::Register(listener.address.boxed<M>())).value().blocking_recv();
    (void)rt.spawn(pump(parser.address.boxed<Packet>(), input, kPackets)).wait();
    // Mailboxes are served in order: once these replies come, all is through.
    (void)parser.address.blocking_send(Packet::make({}, {}, kHandle, 0)).value().blocking_recv();
    // Asked only after the parser has replied; sooner, it could overtake records the parser had
    // yet to deliver.
    delivered += listener.address.blocking_send(Total{}).value().blocking_recv().value();
    (void)parser.address.blocking_do_send(Signal::Terminate);
    (void)listener.address.blocking_do_send(Signal::Terminate);
    (void)parser.handle.wait();
    (void)listener.handle.wait();
  }
  // Five iterations must deliver exactly 100,000 records. The empty closing packet must add none,
  // or the check fails as well.
  if (delivered != static_cast<long>(state.iterations()) * kPackets) state.SkipWithError("records were lost");
  state.SetItemsProcessed(state.iterations() * kPackets);
}

template <class Decode>
void pure_decoder(benchmark::State& state, bool zenth, Decode decode) {
  const auto input = packets(zenth);
  // Kept across iterations, whereas the actor path starts a new parser each time.
  packet::SequenceTable sequences;
  for (auto _ : state) {
    for (int i = 0; i < kPackets; ++i) {
      const Packet& p = input[static_cast<std::size_t>(i) % input.size()];
      benchmark::DoNotOptimize(decode(p, sequences));
    }
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
}

void BM_StdvPureDecoder(benchmark::State& state) {
  pure_decoder(state, false, [](const Packet& p, packet::SequenceTable& s) {
    return packet::parse_stdv(p.payload(), {p.source_id(), p.timestamp()}, s);
  });
}
void BM_StdvActorPath(benchmark::State& state) { actor_path<packet::SharedPoints>(state, false); }
void BM_ZenthV7PureDecoder(benchmark::State& state) {
  pure_decoder(state, true, [](const Packet& p, packet::SequenceTable& s) {
    return packet::parse_zenth_v7(p.payload(), {p.source_id(), p.timestamp()}, s, nullptr);
  });
}
void BM_ZenthV7ActorPath(benchmark::State& state) { actor_path<packet::SharedRawPoints>(state, true); }

BENCHMARK(BM_StdvPureDecoder)->Unit(benchmark::kMillisecond);
// The work runs on the runtime's threads while the benchmark thread waits, so that thread's CPU
// time would miss it; wall time is used instead.
BENCHMARK(BM_StdvActorPath)->ArgName("workers")->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZenthV7PureDecoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZenthV7ActorPath)->ArgName("workers")->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::bench

BENCHMARK_MAIN();
