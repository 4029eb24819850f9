// Actor messaging costs, each beside the bare channel it is built on:
// fire-and-forget throughput, request/reply round trips, observer fan-out and
// heap allocations per message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "orvane/actor/actor.hpp"
#include "orvane/logging/writer.hpp"

namespace {

// Counts heap allocations, to report allocations per message. The replaced
// operators pair malloc with free, which gcc cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Each plain or array new on any thread ends up here, so work done on the runtime's own threads is
// counted too. Relaxed order is enough, because the counter guards no other data.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure and throw, so a request for 0 bytes
  // asks for 1.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvane::bench {
namespace {

// Producers get kMessages / producers each, so the producer count must divide this evenly for the
// reported items to match: 4 producers send 25000 each, while 3 would send 99999 in all.
constexpr int kMessages = 100000;

struct Inc {};
struct Total {
  using Reply = long;
};
struct Echo {
  using Reply = int;
  int v;
};

// count_ is a plain long without a lock, so it relies on the handlers of one actor not running at
// the same time.
class CountingActor : public Actor<CountingActor> {
 public:
  using Error = MessageError;
  Task<void> handle(Inc, Context<CountingActor>&) {
    ++count_;
    co_return;
  }
  Task<long> handle(Total, Context<CountingActor>&) { co_return count_; }
  Task<int> handle(Echo e, Context<CountingActor>&) { co_return e.v; }
  // Taking a bare int lets the actor's address be boxed as an observer of Subject, which publishes
  // ints.
  Task<void> handle(int, Context<CountingActor>&) {
    ++count_;
    co_return;
  }

 private:
  long count_ = 0;
};

// Built on the first call and shared by the benchmarks, which call it before their loops, so no
// iteration pays for its start.
Runtime& runtime() {
  static Runtime rt(Runtime::Options{"bench", 4});
  return rt;
}

Task<void> produce_actor(Address<CountingActor> a, int n) {
  for (int i = 0; i < n; ++i) (void)co_await a.do_send(Inc{});
}

Task<void> produce_channel(BoundedChannel<int>::Sender tx, int n) {
  for (int i = 0; i < n; ++i) (void)co_await tx.send(i);
}

Task<long> consume_channel(BoundedChannel<int>::Receiver rx) {
  long count = 0;
  while (co_await rx.recv()) ++count;
  co_return count;
}

void BM_ActorDoSend(benchmark::State& state) {
  log::set_writer_none();
  const int producers = static_cast<int>(state.range(0));
  auto& rt = runtime();
  // CountingActor::run is given no runtime, so rt has to be entered on this thread first.
  // BM_BareChannel only calls rt.spawn and needs no guard.
  auto guard = rt.enter();
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    auto actor = CountingActor::run(CountingActor(), "counter").value();
    // Read after the actor has started, so its start is left out of the allocation count; the
    // loop's time still includes start and stop.
    const auto before = g_allocations.load();
    std::vector<JoinHandle<void>> handles;
    for (int p = 0; p < producers; ++p) handles.push_back(rt.spawn(produce_actor(actor.address, kMessages / producers)));
    // All producers must finish before Total is sent. It then queues behind the last Inc, and its
    // answer shows that all of them were handled.
    for (auto& h : handles) (void)h.wait();
    auto total = actor.address.blocking_send(Total{}).value().blocking_recv().value();
    allocations += g_allocations.load() - before;
    benchmark::DoNotOptimize(total);
    (void)actor.address.blocking_do_send(Signal::Terminate);
    (void)actor.handle.wait();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.counters["allocs/msg"] = static_cast<double>(allocations) / static_cast<double>(state.iterations() * kMessages);
}
// Real time is needed because the work runs on the runtime's threads, which the CPU time of this
// thread would miss.
BENCHMARK(BM_ActorDoSend)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareChannel(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  auto& rt = runtime();
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    // Here the channel and the consumer are inside the count. Spread over 100000 messages this is
    // little: 10 extra allocations add 0.0001 per message.
    const auto before = g_allocations.load();
    auto [tx, rx] = BoundedChannel<int>::create(8);
    auto consumer = rt.spawn(consume_channel(std::move(rx)));
    std::vector<JoinHandle<void>> handles;
    for (int p = 0; p < producers; ++p) handles.push_back(rt.spawn(produce_channel(tx, kMessages / producers)));
    // Drops this thread's own sender. The producers hold copies, so the channel closes when the
    // last of them ends; otherwise consume_channel would keep waiting and consumer.wait() would
    // not return.
    tx = {};
    for (auto& h : handles) (void)h.wait();
    benchmark::DoNotOptimize(consumer.wait().value());
    allocations += g_allocations.load() - before;
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.counters["allocs/msg"] = static_cast<double>(allocations) / static_cast<double>(state.iterations() * kMessages);
}
BENCHMARK(BM_BareChannel)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

Task<void> round_trips(Address<CountingActor> a, int n) {
  for (int i = 0; i < n; ++i) {
    // The first await delivers the request and yields a receiver, the second waits for the answer,
    // so one request is in flight at a time.
    auto rx = co_await a.send(Echo{i});
    benchmark::DoNotOptimize((co_await rx.value()).value());
  }
}

void BM_RequestReply(benchmark::State& state) {
  log::set_writer_none();
  auto& rt = runtime();
  auto guard = rt.enter();
  // One actor serves all iterations, so starting and stopping it stay outside the timing.
  auto actor = CountingActor::run(CountingActor(), "echo").value();
  constexpr int kTrips = 10000;
  for (auto _ : state) (void)rt.spawn(round_trips(actor.address, kTrips)).wait();
  state.SetItemsProcessed(state.iterations() * kTrips);
  (void)actor.address.blocking_do_send(Signal::Terminate);
  (void)actor.handle.wait();
}
BENCHMARK(BM_RequestReply)->UseRealTime()->Unit(benchmark::kMillisecond);

struct Publish {};
struct Sync {
  using Reply = int;
};

class Subject : public Actor<Subject> {
 public:
  using Error = MessageError;
  ObserverSet<int>& observers(ObserversOf<int>) { return observers_; }
  Task<void> handle(Publish, Context<Subject>&) { co_await notify_observers(observers_, 1); }
  Task<int> handle(Sync, Context<Subject>&) { co_return 0; }

 private:
  ObserverSet<int> observers_;
};

void BM_NotifyObservers(benchmark::State& state) {
  log::set_writer_none();
  const int fan_out = static_cast<int>(state.range(0));
  auto& rt = runtime();
  auto guard = rt.enter();
  Subject subject_value;
  std::vector<Spawned<CountingActor>> observers;
  for (int i = 0; i < fan_out; ++i) {
    observers.push_back(CountingActor::run(CountingActor(), "observer").value());
    // Observers are added straight to the value while no actor owns it yet; the filled set then
    // moves into Subject::run with it.
    register_observer(subject_value.observers(ObserversOf<int>{}), observers.back().address.boxed<int>());
  }
  auto subject = Subject::run(std::move(subject_value), "subject").value();
  constexpr int kRecords = 10000;
  for (auto _ : state) {
    auto publish = [](Address<Subject> s) -> Task<void> {
      for (int i = 0; i < kRecords; ++i) (void)co_await s.do_send(Publish{});
      (void)co_await (co_await s.send(Sync{})).value();  // a round trip behind the last record
    };
    (void)rt.spawn(publish(subject.address)).wait();
  }
  // Counts deliveries, not records: with 16 observers one iteration is 10000 * 16 = 160000 items.
  state.SetItemsProcessed(state.iterations() * kRecords * fan_out);
  for (auto& o : observers) {
    (void)o.address.blocking_do_send(Signal::Terminate);
    (void)o.handle.wait();
  }
  (void)subject.address.blocking_do_send(Signal::Terminate);
  (void)subject.handle.wait();
}
BENCHMARK(BM_NotifyObservers)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::bench

BENCHMARK_MAIN();
