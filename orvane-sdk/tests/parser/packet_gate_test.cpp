// The recipient a parser takes packets through: which packets reach the
// parser's mailbox depending on their signature, the TRACE filter of the
// parsers' target and whether the mailbox is open, by every way of sending.
#include <packet_builders.hpp>

#include <functional>
#include <string>
#include <vector>

#include "orvane/logging/filter.hpp"
#include "orvane/runtime/runtime.hpp"
#include "parser/packet_gate.hpp"
#include "parser_test_support.hpp"

namespace orvane {
namespace {

using test::packet_of;

std::vector<std::uint8_t> signed_payload(const char* signature, std::size_t size = 64) {
  std::vector<std::uint8_t> bytes(size, 0);
  for (std::size_t i = 0; i < 4 && i < size; ++i) bytes[i] = static_cast<std::uint8_t>(signature[i]);
  return bytes;
}

enum class Way { Try, Await, Blocking };

/// Sends `packet` through the gate of a fresh mailbox of P (closed first if
/// asked) in the given way; true when the send reported success, and the
/// number of envelopes that reached the mailbox.
template <class P>
std::pair<bool, std::size_t> send_through_gate(Runtime& rt, Way way, Packet packet, bool closed) {
  auto [address, mailbox] = make_mailbox<P>(4);
  std::optional<Mailbox<P>> box(std::move(mailbox));
  if (closed) box->receiver().close();
  const auto gate = parser::gated_packets(address);
  EXPECT_EQ(gate.index(), address.index());
  bool ok = false;
  switch (way) {
    case Way::Try: ok = gate.try_do_send(std::move(packet)).ok(); break;
    case Way::Blocking: ok = gate.blocking_do_send(std::move(packet)).ok(); break;
    case Way::Await: ok = rt.block_on(gate.do_send(std::move(packet))).ok(); break;
  }
  std::size_t queued = 0;
  while (box->try_recv()) ++queued;
  return {ok, queued};
}

struct GateCase {
  const char* name;
  std::function<std::pair<bool, std::size_t>(Runtime&, Way, Packet, bool)> send;
  std::vector<std::uint8_t> payload;
  const char* filter;
  bool closed;
  bool ok;
  std::size_t queued;
};

TEST(PacketGateTest, PassesOwnPacketsAndWhatTheParserWouldLogAndDropsTheRestWhileTraceIsOff) {
  Runtime rt(Runtime::Options{"gate-test", 1});
  const auto stdv = send_through_gate<STDVParser>;
  const auto infz = send_through_gate<INFZParser>;
  const auto panc = send_through_gate<PANCParser>;
  const auto srax = send_through_gate<SRAXParser>;
  const auto hrad = send_through_gate<HRADParser>;
  const auto adcs = send_through_gate<ADCSParser>;
  const auto adcp = send_through_gate<ADCPParser>;
  const std::vector<GateCase> cases = {
      {"stdv own packet", stdv, packet::testing::StdvPacket{}.build(), "info", false, true, 1},
      {"stdv, an INFZ packet", stdv, packet::testing::InfzPacket{}.build(), "info", false, true, 0},
      {"stdv, an INFZ packet, debug", stdv, packet::testing::InfzPacket{}.build(), "debug", false, true, 0},
      {"stdv, an INFZ packet, parser at trace", stdv, packet::testing::InfzPacket{}.build(), "info,parser=trace", false,
       true, 1},
      {"stdv, an INFZ packet, another target at trace", stdv, packet::testing::InfzPacket{}.build(),
       "info,sensor=trace", false, true, 0},
      {"stdv, an INFZ packet, trace", stdv, packet::testing::InfzPacket{}.build(), "trace", false, true, 1},
      {"stdv, too short for a signature", stdv, {'S', 'T'}, "info", false, true, 0},
      {"stdv, an empty packet", stdv, {}, "info", false, true, 0},
      {"stdv, a short STDV packet still reaches it", stdv, signed_payload("STDV", 6), "info", false, true, 1},
      {"stdv, an INFZ packet, closed mailbox", stdv, packet::testing::InfzPacket{}.build(), "info", true, false, 0},
      {"stdv own packet, closed mailbox", stdv, packet::testing::StdvPacket{}.build(), "info", true, false, 0},
      {"infz own packet", infz, packet::testing::InfzPacket{}.build(), "info", false, true, 1},
      {"infz, an STDV packet", infz, packet::testing::StdvPacket{}.build(), "info", false, true, 0},
      {"panc own packet", panc, packet::testing::PanicPacket{}.build(), "info", false, true, 1},
      {"panc, an STDV packet", panc, packet::testing::StdvPacket{}.build(), "info", false, true, 0},
      {"srax own packet", srax, packet::testing::SraxPacket{}.build(), "info", false, true, 1},
      {"srax, an STDV packet", srax, packet::testing::StdvPacket{}.build(), "info", false, true, 0},
      {"hrad, an HRAD packet", hrad, packet::testing::HradPacket{}.build(), "info", false, true, 1},
      {"hrad, an HLZ4 packet", hrad, signed_payload("HLZ4"), "info", false, true, 1},
      {"hrad, an STDV packet", hrad, packet::testing::StdvPacket{}.build(), "info", false, true, 0},
      {"adcs own packet", adcs, packet::testing::AdcsPacket{}.build(), "info", false, true, 1},
      {"adcs, an ADCP packet", adcs, packet::testing::AdcpPacket{}.build(), "info", false, true, 0},
      {"adcp own packet", adcp, packet::testing::AdcpPacket{}.build(), "info", false, true, 1},
      {"adcp, an ADCS packet", adcp, packet::testing::AdcsPacket{}.build(), "info", false, true, 0},
  };
  for (const auto& c : cases) {
    log::set_filter(c.filter);
    for (const Way way : {Way::Try, Way::Await, Way::Blocking}) {
      SCOPED_TRACE(std::string(c.name) + ", way " + std::to_string(static_cast<int>(way)));
      const auto [ok, queued] = c.send(rt, way, packet_of(c.payload), c.closed);
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(queued, c.queued);
    }
  }
  log::set_filter("info");
}

}  // namespace
}  // namespace orvane
