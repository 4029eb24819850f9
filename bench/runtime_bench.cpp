// BoundedChannel throughput (capacity 8, tasks sending with co_await, one
// consumer task) beside Asio's concurrent_channel driven the same way by
// co_spawn'ed coroutines on an io_context with as many threads.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include "orvane/runtime/bounded_channel.hpp"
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

// Args: producers, threads driving the tasks.
#define CHANNEL_ARGS \
  ->Args({1, 1})->Args({4, 1})->Args({1, 4})->Args({4, 4})->UseRealTime()->Unit(benchmark::kMillisecond)

BENCHMARK(BM_BoundedChannel) CHANNEL_ARGS;
BENCHMARK(BM_AsioConcurrentChannel) CHANNEL_ARGS;

}  // namespace

BENCHMARK_MAIN();
