// Network sources on loopback: address modes, datagrams to packets, the loop
// serving mailbox and socket, the stop sequence and socket failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <thread>

#include "orvane/logging/capture.hpp"
#include "orvane/source/network/ipv4.hpp"
#include "orvane/source/network/network_source.hpp"
#include "orvane/source/network/read_schedule.hpp"
#include "orvane/test/eventually.hpp"
#include "orvane/test/udp_table.hpp"
#include "bound_socket.hpp"
#include "port_holder.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

using test::eventually;

/// A plain UDP socket that sends to 127.0.0.1, or to another address on the
/// loopback interface.
class Sender {
 public:
  Sender() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Sender() { ::close(fd_); }
  /// Multicast goes out on the loopback interface and comes back to this host.
  void multicast_on_loopback() const {
    in_addr loopback{htonl(0x7F000001)};
    ASSERT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback), 0);
    unsigned char loop = 1;
    ASSERT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop), 0);
  }
  void send(std::uint16_t port, const std::vector<std::uint8_t>& bytes, std::uint32_t address = 0x7F000001) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fd_;
};

/// Records a network source's supervision events.
class Supervisor : public Actor<Supervisor> {
 public:
  using Error = MessageError;
  explicit Supervisor(std::shared_ptr<std::vector<std::string>> events, std::shared_ptr<std::mutex> mu)
      : events_(std::move(events)), mu_(std::move(mu)) {}
  Task<void> handle(SupervisionEvent<NetworkSource> ev, Context<Supervisor>&) {
    std::string text;
    if (auto* t = std::get_if<SupervisionEvent<NetworkSource>::Terminated>(&ev.event)) {
      text = t->error ? "Terminated(" + report(*t->error) + ")" : "Terminated";
    } else if (auto* s = std::get_if<SupervisionEvent<NetworkSource>::StateChanged>(&ev.event)) {
      text = "State(" + std::to_string(static_cast<int>(s->state)) + ")";
    } else {
      text = "Error";
    }
    std::lock_guard lock(*mu_);
    events_->push_back(text);
    co_return;
  }

 private:
  std::shared_ptr<std::vector<std::string>> events_;
  std::shared_ptr<std::mutex> mu_;
};

class NetworkSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_filter("debug"); }
  void TearDown() override { log::set_filter("info"); }

  struct Running {
    Spawned<NetworkSource> source;
    std::uint16_t port;
  };

  /// Starts a source on the test's network runtime, supervised, and reads its
  /// bound port from its listening line.
  Running start(NetworkSourceConfig config) {
    auto guard = sdk_.enter();
    auto sup = Supervisor::run(Supervisor(events_, mu_), "supervisor").value();
    supervisors_.push_back(std::move(sup.handle));
    auto made = NetworkSource::make(config);
    EXPECT_TRUE(made.ok());
    auto net_guard = net_.enter();
    auto source = NetworkSource::create("network", sup.address.boxed<SupervisionEvent<NetworkSource>>(),
                                        [&](auto&) { return std::move(made); })
                      .value();
    std::uint16_t port = 0;
    EXPECT_TRUE(eventually([&] {
      auto lines = capture_.with_text("Network source " + std::to_string(source.address.index()) + " is listening");
      if (lines.empty()) return false;
      std::smatch m;
      static const std::regex re(":(\\d+)");
      std::regex_search(lines[0].text, m, re);
      port = static_cast<std::uint16_t>(std::stoi(m[1]));
      return true;
    }));
    return Running{std::move(source), port};
  }

  /// A unicast source on 127.0.0.1, on a port the system picks.
  Running start_on_loopback() {
    NetworkSourceConfig config;
    config.port = 0;
    config.ip = "127.0.0.1";
    return start(config);
  }

  std::vector<std::string> events() {
    std::lock_guard lock(*mu_);
    return *events_;
  }

  log::CaptureSink capture_;
  Runtime sdk_{Runtime::Options{"sdk-test", 2}};
  Runtime net_{Runtime::Options{"network-source", 1}};
  std::shared_ptr<std::vector<std::string>> events_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::vector<JoinHandle<void>> supervisors_;
};

TEST(NetworkSourceConfigTest, AddressModesAndTheirErrors) {
  struct Case {
    std::optional<std::string> ip, group;
    std::string expected;  // mode, or the error report
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "port 0.0.0.0"},
      {"192.168.1.20", std::nullopt, "unicast 192.168.1.20"},
      {"192.168.1.20", "239.1.2.3", "multicast 192.168.1.20 239.1.2.3"},
      {std::nullopt, "239.1.2.3", "invalid config: ip must be specified for multicast"},
      {"192.168.1.256", std::nullopt, "invalid config: could not parse ip address: invalid IPv4 address syntax"},
      {"192.168.1", std::nullopt, "invalid config: could not parse ip address: invalid IPv4 address syntax"},
      {" 192.168.1.20", std::nullopt, "invalid config: could not parse ip address: invalid IPv4 address syntax"},
      {"::1", std::nullopt, "invalid config: could not parse ip address: invalid IPv4 address syntax"},
      {"10.0.0.01", std::nullopt, "invalid config: could not parse ip address: invalid IPv4 address syntax"},
      {"192.168.1.20", "239.1.2", "invalid config: could not parse ip address: invalid IPv4 address syntax"},
      {"192.168.1.20", "224.0.0.1", "multicast 192.168.1.20 224.0.0.1"},
      {"239.1.2.3", "192.168.1.20", "invalid config: multicast group is not in 224.0.0.0/4"},
      {"192.168.1.20", "240.0.0.1", "invalid config: multicast group is not in 224.0.0.0/4"},
      {"192.168.1.20", "223.255.255.255", "invalid config: multicast group is not in 224.0.0.0/4"},
  };
  for (const auto& c : cases) {
    NetworkSourceConfig config;
    config.ip = c.ip;
    config.multicast_group = c.group;
    auto made = NetworkSource::make(config);
    std::string got;
    if (!made.ok()) {
      got = report(made.error());
    } else {
      const auto& m = made->mode();
      got = m.kind == NetworkMode::Kind::Port      ? "port 0.0.0.0"
            : m.kind == NetworkMode::Kind::Unicast ? "unicast " + format_ipv4(m.address)
                                                   : "multicast " + format_ipv4(m.address) + " " + format_ipv4(m.group);
      EXPECT_EQ(m.port, 8808);
    }
    EXPECT_EQ(got, c.expected) << c.ip.value_or("-") << " " << c.group.value_or("-");
  }
}

TEST_F(NetworkSourceTest, DatagramsBecomePacketsWithTheSourceHandle) {
  struct Case {
    std::optional<std::string> ip;
    std::uint64_t upper;
  };
  std::size_t runs = 0;
  for (const Case& c : {Case{std::nullopt, 0}, Case{"127.0.0.1", 0x7F000001}}) {
    NetworkSourceConfig config;
    config.port = 0;
    config.ip = c.ip;
    auto running = start(config);
    ++runs;
    {
      // The buffer the system actually granted is logged: a small one
      // explains lost datagrams.
      const auto lines = capture_.with_text("Network source " + std::to_string(running.source.address.index()) +
                                            " has a receive buffer of ");
      ASSERT_EQ(lines.size(), 1u);
      std::smatch m;
      static const std::regex re("receive buffer of (\\d+) bytes \\(asked for 67108864\\)");
      ASSERT_TRUE(std::regex_search(lines[0].text, m, re)) << lines[0].text;
      EXPECT_GT(std::stoull(m[1]), 0u);
    }
    auto created = Recipient<Packet>::create();
    auto& recipient = created.first;
    auto& reader = created.second;
    auto& address = running.source.address;
    ASSERT_TRUE(address.blocking_send(Observer<Packet>::Register(recipient)).value().blocking_recv().ok());
    // Registering twice still delivers each packet once.
    ASSERT_TRUE(address.blocking_send(Observer<Packet>::Register(recipient)).value().blocking_recv().ok());

    Sender sender;
    sender.send(running.port, {1, 2, 3});
    sender.send(running.port, {});
    std::vector<Packet> got;
    ASSERT_TRUE(eventually([&] {
      while (auto p = reader.try_recv()) got.push_back(std::move(*p));
      return got.size() >= 2;
    }));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::vector<std::uint8_t>(got[0].payload().begin(), got[0].payload().end()),
              (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(got[1].payload().empty());
    for (auto& p : got) {
      EXPECT_EQ(p.source_id(), (c.upper << 32) | 0x7F000001u);
      EXPECT_TRUE(p.header().empty());
      EXPECT_GT(p.timestamp(), 1'600'000'000'000'000);
    }

    ASSERT_TRUE(address.blocking_do_send(Signal::Stop).ok());
    EXPECT_TRUE(running.source.handle.wait().ok());
    // Everything queued has been handed out by now: no packet came twice.
    EXPECT_FALSE(reader.try_recv().has_value());
    EXPECT_EQ(capture_.with_text("Network source " + std::to_string(address.index()) + " is stopped").size(), 1u);
    // Each run has its own supervisor, which records the reports on the test's
    // runtime, the last one possibly after the task is joined: the next run
    // starts once they are all in, so that two runs' reports never interleave.
    ASSERT_TRUE(eventually([&] { return events().size() >= 5 * runs; }));
  }
  EXPECT_EQ(events(), (std::vector<std::string>{"State(1)", "State(2)", "State(3)", "State(4)", "Terminated",
                                                "State(1)", "State(2)", "State(3)", "State(4)", "Terminated"}));
}

TEST_F(NetworkSourceTest, SelfRegistrationIsRefusedAndUnknownUnregistrationIsSilent) {
  auto running = start_on_loopback();
  auto& address = running.source.address;
  const auto id = std::to_string(address.index());
  // A recipient that carries the source's own index.
  auto [tx, self_reader] = BoundedChannel<Packet>::create(8);
  Recipient<Packet> self(std::make_unique<RecipientProxy<Packet>>(tx, address.index()));
  ASSERT_TRUE(address.blocking_send(Observer<Packet>::Register(self)).value().blocking_recv().ok());
  auto refused = capture_.with_text("Actor " + id + " cannot register itself as observer");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, log::Level::Warn);
  EXPECT_TRUE(capture_.with_text("Register Actor " + id + " as observer").empty());

  auto [stranger, reader] = Recipient<Packet>::create();
  ASSERT_TRUE(address.blocking_send(Observer<Packet>::Unregister(stranger)).value().blocking_recv().ok());
  EXPECT_TRUE(capture_.with_text("Unregister Actor").empty());
  ASSERT_TRUE(address.blocking_do_send(Signal::Terminate).ok());
  EXPECT_TRUE(running.source.handle.wait().ok());
}

TEST_F(NetworkSourceTest, PortInUseEndsTheSourceBeforeItRuns) {
  const test::PortHolder holder;
  ASSERT_NE(holder.port(), 0);

  NetworkSourceConfig config;
  config.port = holder.port();
  config.ip = "127.0.0.1";
  auto made = NetworkSource::make(config).value();
  std::optional<Spawned<NetworkSource>> source;
  {
    auto guard = sdk_.enter();
    auto sup = Supervisor::run(Supervisor(events_, mu_), "supervisor").value();
    supervisors_.push_back(std::move(sup.handle));
    auto net_guard = net_.enter();
    source = NetworkSource::create("network", sup.address.boxed<SupervisionEvent<NetworkSource>>(),
                                   [&](auto&) { return std::move(made); })
                 .value();
  }
  EXPECT_TRUE(source->handle.wait().ok());
  ASSERT_TRUE(eventually([&] { return events().size() == 2; }));
  auto ev = events();
  EXPECT_EQ(ev[0], "State(1)");
  EXPECT_TRUE(ev[1].starts_with("Terminated(could not create udp socket: ")) << ev[1];
  EXPECT_TRUE(capture_.with_text("Actor network started").empty());
  EXPECT_TRUE(capture_.with_text("is stopped").empty());
}

TEST_F(NetworkSourceTest, MailboxIsServedWhileDatagramsPourIn) {
  auto running = start_on_loopback();
  auto& address = running.source.address;
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    Sender sender;
    while (!stop) sender.send(running.port, {9});
  });
  // Commands still get through: each needs the loop to take it between datagrams.
  // The subscriber is drained, as a live one would be, so that the datagrams
  // keep flowing through the broadcaster all along.
  for (int i = 0; i < 20; ++i) {
    std::jthread drain;
    {
      auto [r, rd] = Recipient<Packet>::create();
      drain = std::jthread([rx = std::move(rd)]() mutable {
        while (rx.blocking_recv()) {
        }
      });
      ASSERT_TRUE(address.blocking_send(Observer<Packet>::Register(r)).value().blocking_recv().ok());
      ASSERT_TRUE(address.blocking_send(Observer<Packet>::Unregister(r)).value().blocking_recv().ok());
    }
    drain.join();
  }
  ASSERT_TRUE(address.blocking_do_send(Signal::Terminate).ok());
  EXPECT_TRUE(running.source.handle.wait().ok());
  stop = true;
  flood.join();
}

// A stream read in steps, then a pause in the traffic longer than a step (the
// sleep shapes the traffic; nothing waits on it), then the next stream: the
// source goes from steps back to readiness and on to steps again. Every
// datagram arrives, in order, each sent after the one before it arrived.
TEST_F(NetworkSourceTest, StreamsWithPausesBetweenThemArriveWhole) {
  auto running = start_on_loopback();
  auto& address = running.source.address;
  auto created = Recipient<Packet>::create();
  auto& reader = created.second;
  ASSERT_TRUE(address.blocking_send(Observer<Packet>::Register(created.first)).value().blocking_recv().ok());
  Sender sender;
  for (std::uint8_t i = 0; i < 200; ++i) {
    if (i % 4 == 0) std::this_thread::sleep_for(3 * ReadSchedule::kLongSlowStep);
    sender.send(running.port, {i});
    std::optional<Packet> packet;
    ASSERT_TRUE(eventually([&] { return (packet = reader.try_recv()).has_value(); })) << "datagram " << int{i};
    ASSERT_EQ(std::vector<std::uint8_t>(packet->payload().begin(), packet->payload().end()),
              std::vector<std::uint8_t>{i});
  }
  ASSERT_TRUE(address.blocking_do_send(Signal::Stop).ok());
  EXPECT_TRUE(running.source.handle.wait().ok());
}

// Multicast needs an interface that carries it: the test runs itself again in
// a private network namespace, whose loopback interface it may reconfigure and
// whose traffic cannot leave it.
constexpr const char* kInNamespace = "ORVANE_TEST_IN_NETNS";

TEST(NetworkSourceMulticast, GroupTrafficArrivesInAPrivateNamespace) {
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "network namespaces are not allowed here (unshare -rn failed)";
  }
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = std::string(kInNamespace) + "=1 unshare -rn '" + self +
                              "' --gtest_filter=NetworkSourceMulticastInNamespace.* --gtest_brief=1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the test inside the namespace failed; its output is above";
}

class NetworkSourceMulticastInNamespace : public NetworkSourceTest {};

/// A new namespace's loopback is down and carries no multicast.
void loopback_up_with_multicast() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &request), 0);
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_MULTICAST);
  ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &request), 0);
  ::close(fd);
}

TEST_F(NetworkSourceMulticastInNamespace, ItsGroupOnly) {
  if (std::getenv(kInNamespace) == nullptr) GTEST_SKIP() << "runs only inside a private network namespace";
  ASSERT_NO_FATAL_FAILURE(loopback_up_with_multicast());
  NetworkSourceConfig config;  // the default port: the namespace is ours alone
  config.ip = "127.0.0.1";
  config.multicast_group = "239.1.2.3";
  auto running = start(config);
  const auto id = std::to_string(running.source.address.index());
  EXPECT_EQ(capture_.with_text("Network source " + id + " is listening on 127.0.0.1:8808 with multicast group 239.1.2.3")
                .size(),
            1u);
  auto created = Recipient<Packet>::create();
  auto& recipient = created.first;
  auto& reader = created.second;
  ASSERT_TRUE(running.source.address.blocking_send(Observer<Packet>::Register(recipient)).value().blocking_recv().ok());

  // Another group joined on the host: a socket bound to any address would get its traffic too.
  const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = htonl(0xEF090909);
  membership.imr_interface.s_addr = htonl(0x7F000001);
  ASSERT_EQ(::setsockopt(other, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0);

  // Loopback delivers each datagram before sendto returns, in order: once the
  // last one is in, everything the source was going to get is in too.
  Sender sender;
  sender.multicast_on_loopback();
  sender.send(8808, {'u'}, 0x7F000001);  // to the interface address
  sender.send(8808, {'o'}, 0xEF090909);  // to another group
  sender.send(8808, {'g'}, 0xEF010203);
  sender.send(8808, {'l'}, 0xEF010203);
  std::vector<Packet> got;
  ASSERT_TRUE(eventually([&] {
    while (auto p = reader.try_recv()) got.push_back(std::move(*p));
    return !got.empty() && got.back().payload()[0] == 'l';
  }));
  ::close(other);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload()[0], 'g');
  for (auto& p : got) EXPECT_EQ(p.source_id(), 0x7F0000017F000001u);
  ASSERT_TRUE(running.source.address.blocking_do_send(Signal::Terminate).ok());
  EXPECT_TRUE(running.source.handle.wait().ok());
}

// A second interface (a veth pair whose two ends are both local) carries the
// same group, joined there by another socket of the host: its datagrams did
// not come in through the source's interface and must not carry its address.
TEST_F(NetworkSourceMulticastInNamespace, NotTheGroupTrafficOfAnotherInterface) {
  if (std::getenv(kInNamespace) == nullptr) GTEST_SKIP() << "runs only inside a private network namespace";
  const auto sh = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
  ASSERT_NO_FATAL_FAILURE(loopback_up_with_multicast());
  if (!sh("ip link add v0 type veth peer name v1")) GTEST_SKIP() << "no veth interfaces here";
  ASSERT_TRUE(sh("ip addr add 10.9.9.1/24 dev v0 && ip addr add 10.9.9.2/24 dev v1 && ip link set v0 up && "
                 "ip link set v1 up"));
  // v1's address is local too: v0 must accept it as a sender.
  for (const char* conf : {"all", "v0"}) {
    std::ofstream(std::string("/proc/sys/net/ipv4/conf/") + conf + "/accept_local") << "1";
    std::ofstream(std::string("/proc/sys/net/ipv4/conf/") + conf + "/rp_filter") << "0";
  }

  NetworkSourceConfig config;
  config.ip = "127.0.0.1";
  config.multicast_group = "239.1.2.3";
  auto running = start(config);
  auto created = Recipient<Packet>::create();
  auto& reader = created.second;
  ASSERT_TRUE(
      running.source.address.blocking_send(Observer<Packet>::Register(created.first)).value().blocking_recv().ok());

  // Another program of the host listens to the group on v0.
  const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
  const timeval patience{0, 100'000};
  ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = htonl(0xEF010203);
  membership.imr_interface.s_addr = htonl(0x0A090901);
  ASSERT_EQ(::setsockopt(other, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(8808);
  bound.sin_addr.s_addr = htonl(0xEF010203);
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);

  // A datagram to the group out of v1, without a looped-back copy: it comes in on v0 only.
  const int far = ::socket(AF_INET, SOCK_DGRAM, 0);
  in_addr far_address{htonl(0x0A090902)};
  ASSERT_EQ(::setsockopt(far, IPPROTO_IP, IP_MULTICAST_IF, &far_address, sizeof far_address), 0);
  unsigned char no_loop = 0;
  ASSERT_EQ(::setsockopt(far, IPPROTO_IP, IP_MULTICAST_LOOP, &no_loop, sizeof no_loop), 0);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(8808);
  group.sin_addr.s_addr = htonl(0xEF010203);
  // A new veth link carries nothing until its carrier is up, which the
  // system reports a while after `ip link set up`: send until one arrives.
  // Every socket of the group gets a datagram in one pass: once the other
  // program has it, the source has it too or never will.
  const std::uint8_t far_byte = 'v';
  bool arrived = false;
  for (int attempt = 0; attempt < 100 && !arrived; ++attempt) {
    ASSERT_EQ(::sendto(far, &far_byte, 1, 0, reinterpret_cast<const sockaddr*>(&group), sizeof group), 1);
    std::uint8_t got_byte = 0;
    arrived = ::recv(other, &got_byte, 1, 0) == 1;
  }
  ASSERT_TRUE(arrived) << "no datagram came in on v0";
  ::close(far);
  ::close(other);

  Sender sender;
  sender.multicast_on_loopback();
  sender.send(8808, {'l'}, 0xEF010203);
  std::vector<Packet> got;
  ASSERT_TRUE(eventually([&] {
    while (auto p = reader.try_recv()) got.push_back(std::move(*p));
    return !got.empty() && got.back().payload()[0] == 'l';
  }));
  ASSERT_EQ(got.size(), 1u) << "came in on v0 and published as " << std::hex << got.front().source_id();
  EXPECT_EQ(got[0].source_id(), 0x7F0000017F000001u);
  ASSERT_TRUE(running.source.address.blocking_do_send(Signal::Terminate).ok());
  EXPECT_TRUE(running.source.handle.wait().ok());
}

// Losses are told at once, then at most once per interval with what was
// lost since the last line, and what is left untold goes out at the end.
// A stream is read in steps with the socket out of the reactor: what came
// meanwhile must be reported once it is back, and what comes after as well.
TEST(NetworkHandlerReadiness, DatagramsOfAPauseAndAfterItAreReportedOnceResumed) {
  Runtime net{Runtime::Options{"network-source", 1}};
  const auto got = net.block_on([]() -> Task<std::vector<std::vector<std::uint8_t>>> {
    auto handler = NetworkHandler::from_unicast(0x7F000001, 0).value();
    Sender sender;
    std::vector<std::vector<std::uint8_t>> got;
    const auto read_one = [&]() -> Task<bool> {
      co_await wait_any(handler.readable());
      if (!handler.take_readable_event()) co_return false;
      auto packet = handler.try_recv();
      if (!packet || !packet->ok()) co_return false;
      got.emplace_back(packet->value().payload().begin(), packet->value().payload().end());
      co_return true;
    };
    handler.pause_readiness();
    sender.send(handler.local_port(), {1});
    if (handler.resume_readiness() || !co_await read_one()) co_return got;
    // Paused and resumed again with nothing waiting.
    handler.pause_readiness();
    if (handler.resume_readiness()) co_return got;
    sender.send(handler.local_port(), {2});
    co_await read_one();
    co_return got;
  }());
  EXPECT_EQ(got, (std::vector<std::vector<std::uint8_t>>{{1}, {2}}));
}

TEST(DatagramLossLog, TellsEachLossAtMostOncePerInterval) {
  const DatagramLossLog::Clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t lost;
    std::optional<std::string> line;
  };
  const std::string head = "Network source 7 lost ";
  const std::string tail = " since it started): the system dropped them, its receive buffer was full";
  const Step steps[] = {
      {0ms, 0, std::nullopt},
      {10ms, 3, head + "3 datagrams (3" + tail},
      {500ms, 4, std::nullopt},
      {999ms, 1, std::nullopt},
      {1010ms, 0, head + "5 datagrams (8" + tail},
      {1500ms, 2, std::nullopt},
      {2600ms, 0, head + "2 datagrams (10" + tail},
      {2700ms, 0, std::nullopt},
      {2800ms, 6, std::nullopt},
  };
  DatagramLossLog losses("7");
  for (const auto& step : steps) {
    EXPECT_EQ(losses.note(step.lost, t0 + step.at), step.line) << "at " << step.at.count() << " ms";
  }
  EXPECT_EQ(losses.flush(), head + "6 datagrams (16" + tail);
  EXPECT_EQ(losses.flush(), std::nullopt);
  EXPECT_EQ(losses.total(), 16u);
}

Task<void> hold(std::latch& held, std::latch& release) {
  held.count_down();
  release.wait();
  co_return;
}

// The source's thread is held while a burst overflows its socket, shrunk to
// the least buffer the system allows: once it runs again and a datagram comes
// after the burst, a WARN line tells as many lost as the system dropped.
TEST_F(NetworkSourceTest, DatagramsTheSystemDroppedAreToldInAWarning) {
  auto running = start_on_loopback();
  const int fd = test::socket_bound_to(running.port);
  ASSERT_GE(fd, 0);
  const int least = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &least, sizeof least), 0);

  std::latch held(1), release(1);
  auto holder = net_.spawn(hold(held, release));
  held.wait();
  Sender sender;
  const std::vector<std::uint8_t> datagram(1000, 0x5A);
  for (int i = 0; i < 64; ++i) sender.send(running.port, datagram);
  const auto dropped = test::udp_socket_line(running.port).value().drops;
  ASSERT_GT(dropped, 0u) << "the burst did not overflow the socket";
  release.count_down();
  EXPECT_TRUE(holder.wait().ok());
  EXPECT_TRUE(eventually([&] { return test::udp_socket_line(running.port).value().queued == 0; }));
  sender.send(running.port, datagram);

  const auto id = std::to_string(running.source.address.index());
  const std::string expected = "Network source " + id + " lost " + std::to_string(dropped) + " datagrams (" +
                               std::to_string(dropped) + " since it started)";
  EXPECT_TRUE(eventually([&] { return !capture_.with_text(expected).empty(); }));
  const auto lines = capture_.with_text("Network source " + id + " lost ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, "source::network");
  ASSERT_TRUE(running.source.address.blocking_do_send(Signal::Terminate).ok());
  EXPECT_TRUE(running.source.handle.wait().ok());
}

// The system grants an unprivileged process a receive buffer far smaller than
// the one asked for; inside a private user namespace the test is such a
// process, whatever its rights outside.
TEST(NetworkSourceHeldBack, RunsInAPrivateNamespace) {
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "network namespaces are not allowed here (unshare -rn failed)";
  }
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = std::string(kInNamespace) + "=1 unshare -rn '" + self +
                              "' --gtest_filter=NetworkSourceHeldBackInNamespace.* --gtest_brief=1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the tests inside the namespace failed; their output is above";
}

/// A source on the namespace's loopback whose only subscriber reads nothing
/// until the test says so; datagrams carry their sequence number.
class NetworkSourceHeldBackInNamespace : public NetworkSourceTest {
 protected:
  void SetUp() override {
    if (std::getenv(kInNamespace) == nullptr) GTEST_SKIP() << "runs only inside a private network namespace";
    NetworkSourceTest::SetUp();
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &request), 0);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &request), 0);
    ::close(fd);
    running_.emplace(start_on_loopback());
    const auto lines =
        capture_.with_text("Network source " + std::to_string(running_->source.address.index()) + " has a receive buffer of ");
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    static const std::regex re("receive buffer of (\\d+) bytes");
    ASSERT_TRUE(std::regex_search(lines[0].text, m, re)) << lines[0].text;
    reported_ = std::stoull(m[1]);
    // Linux reports twice the size it set.
    if (reported_ / 2 >= NetworkHandler::requested_receive_buffer_size()) {
      GTEST_SKIP() << "the system grants the whole receive buffer here: nothing to hold beyond it";
    }
    ASSERT_TRUE(
        running_->source.address.blocking_send(Observer<Packet>::Register(subscriber_.first)).value().blocking_recv().ok());
  }
  void TearDown() override {
    if (running_) {
      EXPECT_TRUE(running_->source.address.blocking_do_send(Signal::Terminate).ok());
      EXPECT_TRUE(running_->source.handle.wait().ok());
    }
    NetworkSourceTest::TearDown();
  }

  /// Sends `size`-byte datagrams numbered from 0, `step` at a time; after
  /// each step waits until the source has taken them all off the socket, or
  /// until the socket has dropped one, and then stops. Returns how many were sent.
  std::uint32_t send_while_taken(std::uint32_t count, std::size_t size, std::uint32_t step) {
    Sender sender;
    std::vector<std::uint8_t> datagram(size, 0x5A);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::memcpy(datagram.data(), &i, sizeof i);
      sender.send(running_->port, datagram);
      if ((i + 1) % step != 0 && i + 1 != count) continue;
      std::optional<test::UdpSocketLine> q;
      const bool settled = eventually([&] {
        q = test::udp_socket_line(running_->port);
        return q && (q->queued == 0 || q->drops > 0);
      });
      EXPECT_TRUE(settled) << "the socket neither drained nor overflowed after " << i + 1;
      if (!settled || q->drops > 0) return i + 1;
    }
    return count;
  }

  /// Reads `count` packets, which must be numbered in increasing order, each
  /// `size` bytes long; gives their numbers.
  std::vector<std::uint32_t> read(std::uint32_t count, std::size_t size) {
    std::vector<std::uint32_t> got;
    EXPECT_TRUE(eventually([&] {
      while (got.size() < count) {
        auto p = subscriber_.second.try_recv();
        if (!p) return false;
        EXPECT_EQ(p->payload().size(), size);
        std::uint32_t seq = 0;
        std::memcpy(&seq, p->payload().data(), sizeof seq);
        EXPECT_TRUE(got.empty() || seq > got.back()) << seq << " came after " << got.back();
        got.push_back(seq);
      }
      return true;
    })) << "got " << got.size() << " of " << count;
    return got;
  }

  std::optional<Running> running_;
  std::uint64_t reported_ = 0;
  std::pair<Recipient<Packet>, BoundedChannel<Packet>::Receiver> subscriber_ = Recipient<Packet>::create();
};

// The subscriber reads nothing while more datagrams come than the socket's
// buffer holds: the source keeps taking them off the socket, and once the
// subscriber reads, it gets every one, in the order sent.
TEST_F(NetworkSourceHeldBackInNamespace, MoreThanTheGrantedBufferArrivesWholeAndInOrder) {
  constexpr std::size_t kSize = 1400;
  const auto count = static_cast<std::uint32_t>(reported_ / kSize + 256);
  ASSERT_EQ(send_while_taken(count, kSize, 64), count);
  EXPECT_EQ(test::udp_socket_line(running_->port)->drops, 0u);
  const auto got = read(count, kSize);
  ASSERT_EQ(got.size(), count);
  EXPECT_EQ(got.back(), count - 1);
  EXPECT_FALSE(subscriber_.second.try_recv().has_value());
}

}  // namespace
}  // namespace orvane
