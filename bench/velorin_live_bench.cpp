// Live reception through the C interface: a paced sender on loopback sends
// STDV point packets of 1,004 bytes at a steady rate, as a sensor does, to the
// library (a unicast network source on 127.0.0.1, a points callback that only
// counts) and, in the same run, to the reference: a bare blocking recvfrom
// loop on a socket that asks for the receive buffer the library asks for, the
// same way, so that both get what the system grants.
// - BM_Loss*: 45,000 and 80,000 datagrams/s for four seconds; the counters
//   give what was sent, what the receiver got, what it lost, how many of those
//   the kernel dropped for a full socket buffer (the socket's own line of
//   /proc/net/udp) and the buffer granted.
// - BM_Cpu*: 10,000 and 30,000 datagrams/s for four seconds; `cpu_us/datagram`
//   is the user + system time of the whole process (getrusage) per datagram
//   sent, less the sender thread's own.
// Options (before Google Benchmark's own):
//   --load=N         start N busy processes for the run and end them after it
//   --privileged     keep CAP_NET_ADMIN; by default the program drops it, so
//                    that the library's socket, like the bare one, gets at most
//                    net.core.rmem_max (as any unprivileged user's would)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velorin.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <packet_builders.hpp>

#include "orvane/test/udp_table.hpp"
#include "udp_sender.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::bench::free_port;
using orvane::bench::loopback;
using orvane::bench::Paced;
using orvane::bench::paced_send;
using orvane::bench::rusage_us;
using orvane::test::udp_socket_drops;
using orvane::test::udp_socket_line;

constexpr std::uint16_t kPointsPerPacket = 98;  // 24 + 98 * 10 = 1,004 bytes
constexpr auto kPacedFor = 4s;
/// What the library's socket asks for, asked for the same way by the bare loop.
constexpr int kRequestedBuffer = 0x4000000;

/// A point packet; the sender rewrites its sequence number and time.
std::vector<std::uint8_t> point_packet() {
  orvane::packet::testing::StdvPacket p;
  p.points.resize(kPointsPerPacket);
  for (std::uint16_t k = 0; k < kPointsPerPacket; ++k) {
    auto& q = p.points[k];
    q.x = static_cast<std::int16_t>(k * 3 - 150);
    q.y = static_cast<std::uint16_t>(2000 + k);
    q.z = 5;
    q.reflectivity = static_cast<std::uint8_t>(k);
    q.time = 1;
    q.channel = static_cast<std::uint8_t>(k % 40);
  }
  return p.build();
}

void put_le(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

/// Sends `rate` point packets a second for kPacedFor (see paced_send), each
/// with its own sequence number and time.
Paced send_paced(std::uint16_t port, std::int64_t rate, const std::atomic<std::uint64_t>& received) {
  return paced_send(port, rate, kPacedFor, point_packet(), received, [](std::vector<std::uint8_t>& packet, std::uint64_t n) {
    put_le(packet, 8, n * 1000, 8);
    put_le(packet, 20, n, 4);
  });
}

/// The reference: one thread in a blocking recvfrom loop into a 64 KiB buffer.
class BareLoop {
 public:
  BareLoop() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    int rcvbuf = kRequestedBuffer;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    auto a = loopback(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int granted = 0;
    len = sizeof granted;
    ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted, &len);
    granted_ = static_cast<std::size_t>(granted);
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buffer(65536);
      while (!stop_.load(std::memory_order_relaxed)) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const auto n =
            ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n > 0) received_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  BareLoop(const BareLoop&) = delete;
  BareLoop& operator=(const BareLoop&) = delete;
  ~BareLoop() {
    stop_ = true;
    // An empty datagram ends the blocking receive; it is not counted.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const auto to = loopback(port_);
    (void)::sendto(fd, "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const noexcept { return port_; }
  std::size_t granted() const noexcept { return granted_; }
  const std::atomic<std::uint64_t>& received() const noexcept { return received_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::size_t granted_ = 0;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::atomic<std::uint64_t> g_batches{0};
void count_batch(std::uint64_t, std::int64_t, std::size_t, const OrvanePointEx*, void*) {
  g_batches.fetch_add(1, std::memory_order_relaxed);
}

/// What the system grants a socket that asks as the library's does (the
/// library's own socket is out of reach from here).
std::size_t library_buffer() {
  BareLoop probe;
  return probe.granted();
}

/// A library instance receiving on 127.0.0.1:port with the counting callback.
class Library {
 public:
  Library() : port_(free_port()) {
    ok_ = OrvaneInitialize() == 0 && OrvaneListenPointsEx(count_batch, nullptr) == 0 &&
          OrvaneStartNetworkingUnicast("127.0.0.1", port_) == 0;
    // The socket is open once its line shows; a first packet then shows the
    // path is whole before the paced run.
    if (ok_) ok_ = warm_up();
    g_batches = 0;
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    OrvaneStopNetworking();
    OrvaneUnlistenPointsEx(count_batch);
    OrvaneDeinitialize();
  }
  bool ok() const noexcept { return ok_; }
  std::uint16_t port() const noexcept { return port_; }

 private:
  bool warm_up() {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!udp_socket_line(port_)) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(5ms);
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const auto to = loopback(port_);
    auto packet = point_packet();
    while (g_batches.load() == 0) {
      if (std::chrono::steady_clock::now() > limit) break;
      (void)::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
    // Whatever the warm-up sent has been handled before the count restarts.
    std::this_thread::sleep_for(100ms);
    return g_batches.load() > 0;
  }
  std::uint16_t port_;
  bool ok_ = false;
};

void report(benchmark::State& state, const Paced& paced, std::uint64_t received, std::uint64_t drops,
            std::size_t granted, std::uint64_t cpu_us) {
  const auto sent = static_cast<double>(paced.sent);
  const auto lost = paced.sent > received ? paced.sent - received : 0;
  state.counters["sent"] = sent;
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["lost%"] = sent == 0 ? 0.0 : 100.0 * static_cast<double>(lost) / sent;
  state.counters["kernel_drops"] = static_cast<double>(drops);
  state.counters["rcvbuf_KiB"] = static_cast<double>(granted) / 1024.0;
  const auto own = cpu_us > paced.sender_cpu_us ? cpu_us - paced.sender_cpu_us : 0;
  state.counters["cpu_us/datagram"] = sent == 0 ? 0.0 : static_cast<double>(own) / sent;
}

void BM_Bare(benchmark::State& state) {
  BareLoop bare;
  Paced paced;
  const auto cpu_before = rusage_us(RUSAGE_SELF);
  for (auto _ : state) paced = send_paced(bare.port(), state.range(0), bare.received());
  const auto cpu = rusage_us(RUSAGE_SELF) - cpu_before;
  report(state, paced, bare.received().load(), udp_socket_drops(bare.port()), bare.granted(), cpu);
}

void BM_Library(benchmark::State& state) {
  Library library;
  if (!library.ok()) return state.SkipWithError("the library did not start receiving");
  Paced paced;
  const auto cpu_before = rusage_us(RUSAGE_SELF);
  for (auto _ : state) paced = send_paced(library.port(), state.range(0), g_batches);
  const auto cpu = rusage_us(RUSAGE_SELF) - cpu_before;
  report(state, paced, g_batches.load(), udp_socket_drops(library.port()), library_buffer(), cpu);
}

// Side by side at each rate, the reference first.
BENCHMARK(BM_Bare)->Name("BM_Loss/bare")->Arg(45000)->Arg(80000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Library)->Name("BM_Loss/library")->Arg(45000)->Arg(80000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare)->Name("BM_Cpu/bare")->Arg(10000)->Arg(30000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Library)->Name("BM_Cpu/library")->Arg(10000)->Arg(30000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

/// Drops CAP_NET_ADMIN from this process, so that its sockets get what an
/// unprivileged user's get (nothing to drop for such a user).
void drop_net_admin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  const unsigned bit = CAP_NET_ADMIN;
  data[bit / 32].effective &= ~(1u << (bit % 32));
  data[bit / 32].permitted &= ~(1u << (bit % 32));
  data[bit / 32].inheritable &= ~(1u << (bit % 32));
  if (::syscall(SYS_capset, &header, data) != 0) std::perror("capset");
}

/// N busy processes of the program's own, ended with it.
class Load {
 public:
  explicit Load(int n) {
    const pid_t parent = ::getpid();
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        std::uint64_t spin = 0;
        for (;;) benchmark::DoNotOptimize(++spin);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;
  ~Load() {
    for (auto pid : pids_) ::kill(pid, SIGKILL);
    for (auto pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace

int main(int argc, char** argv) {
  int load = 0;
  bool privileged = false;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--load=", 0) == 0) {
      load = std::atoi(arg.c_str() + 7);
    } else if (arg == "--privileged") {
      privileged = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!privileged) drop_net_admin();
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::AddCustomContext("busy_processes", std::to_string(load));
  benchmark::AddCustomContext("net_admin", privileged ? "kept" : "dropped");
  {
    // Started after the library's threads would be (none yet): forked
    // children copy only the calling thread.
    Load busy(load);
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
