// Datagrams on loopback through a network source, the source manager and the
// parser manager's STDV parser to a listener of points.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <packet_builders.hpp>
#include <regex>

#include "orvane/parser_manager/parser_manager.hpp"
#include "parser_stack.hpp"
#include "parser_test_support.hpp"

namespace orvane {
namespace {

using test::Channel;
using test::eventually;

TEST(ParserEndToEnd, DatagramsBecomePointsAtAListener) {
  log::set_filter("debug");
  log::CaptureSink capture;
  Runtime rt{Runtime::Options{"sdk-test", 2}};
  Channel<packet::SharedPoints> points;
  std::optional<Spawned<SourceManager>> sources;
  std::optional<Spawned<ParserManager>> parsers;
  test::spawn_parser_stack(rt, sources, parsers);
  // What the root actor does when it starts: the parser manager observes the sources.
  auto events = parsers->address.boxed<SourceManagerEvent>();
  ASSERT_TRUE(sources->address.blocking_send(Observer<SourceManagerEvent>::Register(events)).value().blocking_recv().ok());
  ASSERT_TRUE(parsers->address.blocking_send(parser_manager::command::ListenPoints{*points.recipient})
                  .value()
                  .blocking_recv()
                  .value()
                  .ok());
  const std::string text = "allow_no_source = true\n[[source]]\ntype = \"network\"\nip = \"127.0.0.1\"\nport = 0\n";
  ASSERT_TRUE(sources->address.blocking_send(source_manager::command::Update{text}).value().blocking_recv().value().ok());

  std::uint16_t port = 0;
  ASSERT_TRUE(eventually([&] {
    auto lines = capture.with_text(" is listening on 127.0.0.1:");
    if (lines.empty()) return false;
    std::smatch m;
    static const std::regex re(":(\\d+)");
    if (!std::regex_search(lines[0].text, m, re)) return false;
    port = static_cast<std::uint16_t>(std::stoi(m[1]));
    return true;
  }));

  // Datagrams sent before the parser is subscribed are lost: send one every
  // few milliseconds, a bounded number of times, until points arrive.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(0x7F000001);
  packet::testing::StdvPacket p;
  p.timestamp = 123456;
  p.points = {{-1, 65535, 1, 255, 3, 7, 0x81}, {2, 0, -2, 128, 4, 8, 0}};
  std::vector<packet::SharedPoints> got;
  for (std::uint32_t seq = 0; seq < 2000 && got.empty(); ++seq) {
    p.sequence_id = seq;
    const auto bytes = p.build();
    ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    got = points.drain();
  }
  ::close(fd);
  ASSERT_FALSE(got.empty());
  const auto& batch = *got[0];
  EXPECT_EQ(batch.handle, 0x7F0000017F000001ull);  // local address, then the sender's
  EXPECT_EQ(batch.timestamp, 123456);
  ASSERT_EQ(batch.points.size(), 2u);
  EXPECT_EQ(batch.points[0].x, -327);
  EXPECT_EQ(batch.points[0].y, 21474508);
  EXPECT_EQ(batch.points[0].reflectivity, 5000);
  EXPECT_EQ(batch.points[0].relative_timestamp, 3);
  EXPECT_EQ(batch.points[0].channel_id, 7);
  EXPECT_EQ(batch.points[0].flags, 0x81);
  EXPECT_EQ(batch.points[1].z, -655);
  EXPECT_EQ(batch.points[1].reflectivity, 131);

  (void)parsers->address.blocking_do_send(Signal::Terminate);
  (void)parsers->handle.wait();
  (void)sources->address.blocking_do_send(Signal::Terminate);
  (void)sources->handle.wait();
  log::set_filter("info");
}

}  // namespace
}  // namespace orvane
