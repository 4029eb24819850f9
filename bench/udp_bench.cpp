// UDP reception on loopback: a network source (socket, Packet, broadcaster,
// one subscriber that drops what it gets) next to a bare blocking recvfrom
// loop, in the same run.
// - Throughput: each iteration sends a bounded burst of datagrams of 1,400 or
//   3,712 bytes and waits until the receiver has taken all of them, so that
//   no datagram is lost to a full socket buffer.
// - Loss: a paced sender sends 1,400-byte datagrams at a steady rate (45 k
//   and 60 k per second) for several seconds, as a sensor does; the counters
//   give what the receiver got and lost, how many of those its socket dropped
//   for a full buffer, and the receive buffer the system granted. A process
//   allowed to (CAP_NET_ADMIN) gets the whole 64 MiB it asks for; run it also
//   without, e.g. under
//   `setpriv --bounding-set=-net_admin --inh-caps=-net_admin`, where the
//   system grants at most net.core.rmem_max. `cpu_us/datagram` is the CPU
//   time of the receiving threads per datagram sent (the source's runtime
//   worker and its subscriber, or the bare loop): unlike the loss, it hardly
//   depends on the machine's load, and a receiver that needs more of it than
//   the scheduler grants it on a busy machine falls behind and loses.
//   `source_*` counters are the source's worker alone; the rest of the
//   run-queue wait and the runs are its subscriber's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "orvane/runtime/runtime.hpp"

#include "orvane/source/network/network_source.hpp"
#include "orvane/test/udp_table.hpp"
#include "thread_stats.hpp"
#include "udp_sender.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::bench::SchedTotals;
using orvane::bench::sched_totals;
using orvane::bench::threads_named;
using orvane::bench::Burster;
using orvane::bench::bound_port;
using orvane::bench::free_port;
using orvane::bench::kLoopback;
using orvane::bench::loopback;
using orvane::bench::paced_send;
using orvane::test::udp_socket_drops;

/// Datagrams per burst: well within the socket buffer, so none is lost.
constexpr int kBurst = 256;

void finish(benchmark::State& state, std::uint64_t packets, std::size_t size, bool lost) {
  if (lost) state.SkipWithError("datagrams were lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.SetBytesProcessed(static_cast<std::int64_t>(packets * size));
}

/// The reference receiver: one thread in a blocking recvfrom loop into a
/// 64 KiB buffer, on a socket that asked for the same 64 MiB a network source
/// asks for. Stopped (and everything counted) when it goes.
class BareReceiver {
 public:
  BareReceiver() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    int rcvbuf = 0x4000000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    auto a = loopback(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int granted = 0;
    socklen_t len = sizeof granted;
    ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted, &len);
    granted_ = static_cast<std::size_t>(granted);
    receiver_ = std::thread([this] {
      tid_.store(::gettid());
      tid_.notify_one();
      std::vector<std::uint8_t> buffer(65536);
      while (!stop_.load(std::memory_order_relaxed)) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // The waker's empty datagram is not counted.
        if (n > 0) received_.fetch_add(1, std::memory_order_release);
      }
    });
  }
  BareReceiver(const BareReceiver&) = delete;
  BareReceiver& operator=(const BareReceiver&) = delete;
  ~BareReceiver() { stop(); }

  std::uint16_t port() const { return bound_port(fd_); }
  const std::atomic<std::uint64_t>& received() const noexcept { return received_; }
  /// The receive buffer the system granted.
  std::size_t granted() const noexcept { return granted_; }
  /// The thread that receives.
  std::vector<pid_t> threads() const {
    tid_.wait(0);
    return {tid_.load()};
  }
  void stop() {
    if (!receiver_.joinable()) return;
    stop_ = true;
    Burster waker(port(), 0);
    waker.send_one();
    receiver_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::size_t granted_ = 0;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> stop_{false};
  mutable std::atomic<pid_t> tid_{0};
  std::thread receiver_;
};

// Reference: the bare receiver, in bursts.
void BM_BareRecvfrom(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  BareReceiver bare;
  Burster sender(bare.port(), size);
  bool lost = false;
  for (auto _ : state) {
    if (!sender.burst(kBurst, bare.received())) {
      lost = true;
      sender.skip_to(bare.received().load());
    }
  }
  bare.stop();
  finish(state, bare.received().load(), size, lost);
}

/// The runtime network sources run on, as in the system: one worker thread.
orvane::Runtime& network_runtime() {
  static orvane::Runtime runtime(orvane::Runtime::Options{"network-source", 1});
  return runtime;
}

/// Where the subscriber of a network source takes its packets.
enum class Subscriber {
  /// A thread of its own in a blocking receive loop.
  Thread,
  /// A task on a runtime of its own, as an actor takes its mail.
  Task,
};

/// The runtime a Subscriber::Task runs on: one worker thread.
orvane::Runtime& subscriber_runtime() {
  static orvane::Runtime runtime(orvane::Runtime::Options{"subscriber", 1});
  return runtime;
}

orvane::Task<void> count_packets(orvane::BoundedChannel<orvane::Packet>::Receiver packets,
                                 std::atomic<std::uint64_t>& received, std::atomic<pid_t>& tid) {
  tid.store(::gettid());
  tid.notify_one();
  while (auto p = co_await packets.recv()) {
    benchmark::DoNotOptimize(p->payload().data());
    received.fetch_add(1, std::memory_order_release);
  }
}

/// A network source on 127.0.0.1 with one subscriber, which drains its
/// packets and counts them; stopped when it goes.
class SubscribedSource {
 public:
  explicit SubscribedSource(Subscriber kind = Subscriber::Thread) : port_(free_port()) {
    orvane::NetworkSourceConfig config;
    config.ip = "127.0.0.1";
    config.port = port_;
    {
      auto guard = network_runtime().enter();
      source_.emplace(orvane::NetworkSource::create("network", std::nullopt, [&](auto&) {
                        return orvane::NetworkSource::make(config);
                      }).value());
    }
    auto [subscriber, packets] = orvane::Recipient<orvane::Packet>::create();
    if (kind == Subscriber::Thread) {
      drain_ = std::thread([this, rx = std::move(packets)]() mutable {
        drain_tid_.store(::gettid());
        drain_tid_.notify_one();
        while (auto p = rx.blocking_recv()) {
          benchmark::DoNotOptimize(p->payload().data());
          received_.fetch_add(1, std::memory_order_release);
        }
      });
    } else {
      counter_ = subscriber_runtime().spawn(count_packets(std::move(packets), received_, drain_tid_));
    }
    // Served once the socket is open: nothing sent from here on is missed.
    (void)source_->address.blocking_send(orvane::Observer<orvane::Packet>::Register(subscriber)).value().blocking_recv();
  }
  SubscribedSource(const SubscribedSource&) = delete;
  SubscribedSource& operator=(const SubscribedSource&) = delete;
  /// Everything received has been counted once it returns.
  ~SubscribedSource() { stop(); }

  std::uint16_t port() const noexcept { return port_; }
  const std::atomic<std::uint64_t>& received() const noexcept { return received_; }
  /// The thread that takes the packets from the source (the runtime's one worker for a task).
  std::vector<pid_t> subscriber_threads() const {
    drain_tid_.wait(0);
    return {drain_tid_.load()};
  }
  void stop() {
    if (!source_) return;
    // The source holds the only copy of the subscriber: stopped, it ends the subscriber's loop.
    (void)source_->address.blocking_do_send(orvane::Signal::Terminate);
    (void)source_->handle.wait();
    source_.reset();
    if (drain_.joinable()) drain_.join();
    if (counter_) (void)counter_->wait();
  }

 private:
  std::uint16_t port_;
  std::optional<orvane::Spawned<orvane::NetworkSource>> source_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<pid_t> drain_tid_{0};  // the subscriber's thread, once it runs
  std::thread drain_;
  std::optional<orvane::JoinHandle<void>> counter_;
};

// A network source as the system runs it, in bursts.
void BM_NetworkSource(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  SubscribedSource source;
  Burster sender(source.port(), size);
  bool lost = false;
  for (auto _ : state) {
    if (!sender.burst(kBurst, source.received())) {
      lost = true;
      sender.skip_to(source.received().load());
    }
  }
  source.stop();
  finish(state, source.received().load(), size, lost);
}

/// Datagrams of the paced runs, and how long the sender keeps its rate.
constexpr std::size_t kPacedSize = 1400;
constexpr auto kPacedFor = 4s;

/// Sends `rate` datagrams per second for kPacedFor (see paced_send); returns the number sent.
std::uint64_t paced(std::uint16_t port, std::int64_t rate, const std::atomic<std::uint64_t>& received) {
  return paced_send(port, rate, kPacedFor, std::vector<std::uint8_t>(kPacedSize, 0x5A), received).sent;
}

/// The CPU time, run-queue wait and runs of `used` per datagram sent, as
/// counters whose names start with `prefix`.
void report_per_datagram(benchmark::State& state, const std::string& prefix, const SchedTotals& used,
                         std::uint64_t sent) {
  const auto per_datagram = [sent](double total) { return sent == 0 ? 0.0 : total / static_cast<double>(sent); };
  state.counters[prefix + "cpu_us/datagram"] = per_datagram(static_cast<double>(used.cpu_ns) / 1000.0);
  state.counters[prefix + "runq_us/datagram"] = per_datagram(static_cast<double>(used.runq_ns) / 1000.0);
  state.counters[prefix + "runs/datagram"] = per_datagram(static_cast<double>(used.runs));
}

void report_loss(benchmark::State& state, std::uint64_t sent, std::uint64_t received, std::size_t granted,
                 const SchedTotals& receivers, std::uint64_t dropped) {
  const auto lost = sent > received ? sent - received : 0;
  // Of those lost, the ones the socket's full receive buffer dropped: the
  // receiver did not take them off in time.
  state.counters["socket_drops"] = static_cast<double>(dropped);
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["lost%"] = sent == 0 ? 0.0 : 100.0 * static_cast<double>(lost) / static_cast<double>(sent);
  state.counters["rcvbuf_KiB"] = static_cast<double>(granted) / 1024.0;
  report_per_datagram(state, "", receivers, sent);
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
}

// Reference: the bare blocking recvfrom loop, paced.
void BM_PacedBareRecvfrom(benchmark::State& state) {
  BareReceiver bare;
  const auto threads = bare.threads();
  const auto before = sched_totals(threads);
  std::uint64_t sent = 0;
  for (auto _ : state) sent += paced(bare.port(), state.range(0), bare.received());
  const auto used = sched_totals(threads) - before;
  const auto dropped = udp_socket_drops(bare.port());
  bare.stop();
  report_loss(state, sent, std::min(bare.received().load(), sent), bare.granted(), used, dropped);
}

/// What the system grants a network source's socket.
std::size_t network_source_receive_buffer() {
  auto guard = network_runtime().enter();
  auto handler = orvane::NetworkHandler::from_unicast(kLoopback, 0);
  return handler.ok() ? handler->receive_buffer_size() : 0;
}

// A network source, paced; its subscriber is a thread (the first argument 0) or a task (1).
void BM_PacedNetworkSource(benchmark::State& state) {
  SubscribedSource source(state.range(1) == 0 ? Subscriber::Thread : Subscriber::Task);
  // The source runs on its runtime's worker, the subscriber on a thread of its own.
  const auto workers = threads_named("network-source");
  const auto subscriber = source.subscriber_threads();
  const auto worker_before = sched_totals(workers);
  const auto subscriber_before = sched_totals(subscriber);
  std::uint64_t sent = 0;
  for (auto _ : state) sent += paced(source.port(), state.range(0), source.received());
  const auto worker = sched_totals(workers) - worker_before;
  const auto subscriber_used = sched_totals(subscriber) - subscriber_before;
  const auto dropped = udp_socket_drops(source.port());
  source.stop();
  report_loss(state, sent, source.received().load(), network_source_receive_buffer(), worker + subscriber_used,
              dropped);
  // The source's share of the CPU, the waits and the wake-ups; the rest is its subscriber's.
  report_per_datagram(state, "source_", worker, sent);
}

BENCHMARK(BM_BareRecvfrom)->Arg(1400)->Arg(3712)->UseRealTime();
BENCHMARK(BM_NetworkSource)->Arg(1400)->Arg(3712)->UseRealTime();
BENCHMARK(BM_PacedBareRecvfrom)->Arg(45000)->Arg(60000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacedNetworkSource)
    ->ArgsProduct({{45000, 60000}, {0, 1}})
    ->ArgNames({"", "task"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
