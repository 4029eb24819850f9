// BoundedChannel throughput (capacity 8, tasks sending with co_await, one
// consumer task) beside Asio's concurrent_channel driven the same way by
// co_spawn'ed coroutines on an io_context with as many threads; and the cost
// of handing one item from a thread to another through a BoundedChannel,
// beside a minimal single-producer ring of as many slots: the least such a
// hand-over costs on the machine.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include "orvane/runtime/bounded_channel.hpp"
#include "orvane/runtime/detail/cpu_relax.hpp"
#include "orvane/runtime/runtime.hpp"

namespace {

constexpr std::size_t kCapacity = 8;
constexpr int kItems = 200'000;  // per iteration, shared among the producers

// Each producer sends 0..n-1: what the consumer must have summed.
std::int64_t expected_sum(int producers, int n) {
  return static_cast<std::int64_t>(producers) * n * (static_cast<std::int64_t>(n) - 1) / 2;
}

// ---- ours

orvane::Task<void> produce(orvane::BoundedChannel<int>::Sender tx, int n) {
  for (int i = 0; i < n; ++i) {
    if (!(co_await tx.send(i)).ok()) co_return;
  }
}

orvane::Task<std::int64_t> consume(orvane::BoundedChannel<int>::Receiver rx) {
  std::int64_t sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  co_return sum;
}

void BM_BoundedChannel(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const auto threads = static_cast<std::size_t>(state.range(1));
  orvane::Runtime rt({"bench", threads});
  for (auto _ : state) {
    auto [tx, rx] = orvane::BoundedChannel<int>::create(kCapacity);
    auto consumer = rt.spawn(consume(std::move(rx)));
    std::vector<orvane::JoinHandle<void>> senders;
    for (int p = 0; p < producers; ++p) senders.push_back(rt.spawn(produce(tx, kItems / producers)));
    tx = {};
    const auto sum = consumer.wait().value();
    for (auto& s : senders) (void)s.wait();
    if (sum != expected_sum(producers, kItems / producers)) state.SkipWithError("values lost or duplicated");
  }
  state.SetItemsProcessed(state.iterations() * (kItems / producers) * producers);
}

// ---- reference: Asio's own channel

using AsioChannel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

asio::awaitable<void> asio_produce(AsioChannel& ch, int n) {
  for (int i = 0; i < n; ++i) co_await ch.async_send(asio::error_code{}, i, asio::use_awaitable);
}

// Asio's channel has no sender count, so the consumer knows how many to take.
asio::awaitable<std::int64_t> asio_consume(AsioChannel& ch, int total) {
  std::int64_t sum = 0;
  for (int i = 0; i < total; ++i) sum += co_await ch.async_receive(asio::use_awaitable);
  co_return sum;
}

void BM_AsioConcurrentChannel(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const auto threads = static_cast<int>(state.range(1));
  const int per_producer = kItems / producers;
  asio::io_context ioc(threads);
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&ioc] { ioc.run(); });
  for (auto _ : state) {
    AsioChannel ch(ioc, kCapacity);
    std::promise<std::int64_t> done;
    auto result = done.get_future();
    asio::co_spawn(ioc, asio_consume(ch, per_producer * producers),
                   [&done](std::exception_ptr e, std::int64_t sum) {
                     if (e) done.set_exception(e);
                     else done.set_value(sum);
                   });
    for (int p = 0; p < producers; ++p) asio::co_spawn(ioc, asio_produce(ch, per_producer), asio::detached);
    if (result.get() != expected_sum(producers, per_producer)) state.SkipWithError("values lost or duplicated");
  }
  work.reset();
  ioc.stop();
  for (auto& t : pool) t.join();
  state.SetItemsProcessed(state.iterations() * per_producer * producers);
}

// ---- one item at a time from a thread to another
// The producer offers without waiting and tries again at once, as a source
// does while it spins for room; the consumer takes each item as it comes. With
// nothing else to do on either side, what is measured is the hand-over: the
// cache lines of slots and positions travelling between the two cores.

void BM_ThreadHandOver(benchmark::State& state) {
  for (auto _ : state) {
    auto [tx, rx] = orvane::BoundedChannel<std::uint64_t>::create(kCapacity);
    std::uint64_t sum = 0;
    std::thread consumer([&sum, rx = std::move(rx)]() mutable {
      while (auto v = rx.blocking_recv()) sum += *v;
    });
    for (std::uint64_t i = 0; i < kItems; ++i) {
      auto value = i;
      for (;;) {
        auto sent = tx.try_send(value);
        if (sent.ok()) break;
        orvane::detail::cpu_relax();
      }
    }
    tx = {};
    consumer.join();
    if (sum != static_cast<std::uint64_t>(expected_sum(1, kItems))) state.SkipWithError("values lost or duplicated");
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// Reference: a ring of kCapacity slots for exactly one producer and one
// consumer, each side owning its position and reading the other's only when
// its cached copy says full or empty.
class MinimalRing {
 public:
  void push(std::uint64_t v) {
    while (tail_ - head_seen_ >= kCapacity) {
      head_seen_ = head_.load(std::memory_order_acquire);
      if (tail_ - head_seen_ >= kCapacity) orvane::detail::cpu_relax();
    }
    slots_[tail_ % kCapacity] = v;
    tail_pub_.store(++tail_, std::memory_order_release);
  }
  std::uint64_t pop() {
    const std::uint64_t h = head_.load(std::memory_order_relaxed);  // only this side moves it
    while (h == tail_seen_) {
      tail_seen_ = tail_pub_.load(std::memory_order_acquire);
      if (h == tail_seen_) orvane::detail::cpu_relax();
    }
    const std::uint64_t v = slots_[h % kCapacity];
    head_.store(h + 1, std::memory_order_release);
    return v;
  }

 private:
  alignas(64) std::atomic<std::uint64_t> tail_pub_{0};
  std::uint64_t tail_ = 0;
  std::uint64_t head_seen_ = 0;
  alignas(64) std::atomic<std::uint64_t> head_{0};
  std::uint64_t tail_seen_ = 0;
  alignas(64) std::uint64_t slots_[kCapacity] = {};
};

void BM_MinimalRingHandOver(benchmark::State& state) {
  for (auto _ : state) {
    MinimalRing ring;
    std::uint64_t sum = 0;
    std::thread consumer([&] {
      for (std::uint64_t i = 0; i < kItems; ++i) sum += ring.pop();
    });
    for (std::uint64_t i = 0; i < kItems; ++i) ring.push(i);
    consumer.join();
    if (sum != static_cast<std::uint64_t>(expected_sum(1, kItems))) state.SkipWithError("values lost or duplicated");
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(BM_ThreadHandOver)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinimalRingHandOver)->UseRealTime()->Unit(benchmark::kMillisecond);

// Args: producers, threads driving the tasks.
#define CHANNEL_ARGS \
  ->Args({1, 1})->Args({4, 1})->Args({1, 4})->Args({4, 4})->UseRealTime()->Unit(benchmark::kMillisecond)

BENCHMARK(BM_BoundedChannel) CHANNEL_ARGS;
BENCHMARK(BM_AsioConcurrentChannel) CHANNEL_ARGS;

}  // namespace

BENCHMARK_MAIN();
