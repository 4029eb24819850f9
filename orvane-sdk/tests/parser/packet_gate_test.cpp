// The recipient a parser takes packets through: which packets reach the
// parser's mailbox depending on their signature, the TRACE filter of the
// parsers' target and whether the mailbox is open, by every way of sending.
#include <packet_builders.hpp>

#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "orvane/logging/filter.hpp"
#include "orvane/parser/stdv_parser.hpp"
#include "orvane/runtime/runtime.hpp"
#include "parser/packet_gate.hpp"
#include "parser_test_support.hpp"

namespace orvane {
namespace {

using test::packet_of;

// Builds a payload that carries a signature and is otherwise zero: "STDV" with size 6 gives S, T,
// D, V, 0, 0. The signature must have at least four characters unless size is smaller, in which
// case it is cut to size.
std::vector<std::uint8_t> signed_payload(const char* signature, std::size_t size = 64) {
  std::vector<std::uint8_t> bytes(size, 0);
  for (std::size_t i = 0; i < 4 && i < size; ++i) bytes[i] = static_cast<std::uint8_t>(signature[i]);
  return bytes;
}

// The numeric value appears in the failure trace of the first test: 0 is Try, 1 is Await, 2 is
// Blocking.
enum class Way { Try, Await, Blocking };

/// Sends `packet` through the gate of a fresh mailbox of P (closed first if
/// asked) in the given way; true when the send reported success, and the
/// number of envelopes that reached the mailbox.
template <class P>
std::pair<bool, std::size_t> send_through_gate(Runtime& rt, Way way, Packet packet, bool closed) {
  // One packet is sent into four free slots, so a refusal here cannot come from a full mailbox,
  // only from a closed one.
  auto [address, mailbox] = make_mailbox<P>(4);
  std::optional<Mailbox<P>> box(std::move(mailbox));
  if (closed) box->receiver().close();
  const auto gate = parser::gated_packets(address);
  EXPECT_EQ(gate.index(), address.index());
  bool ok = false;
  switch (way) {
    case Way::Try: ok = gate.try_do_send(std::move(packet)).ok(); break;
    case Way::Blocking: ok = gate.blocking_do_send(std::move(packet)).ok(); break;
    // Only this way needs the runtime: the send is a coroutine, and block_on drives it to its end
    // on behalf of the test thread.
    case Way::Await: ok = rt.block_on(gate.do_send(std::move(packet))).ok(); break;
  }
  // Nothing else takes from this mailbox, so draining it counts exactly the envelopes that the
  // gate let through.
  std::size_t queued = 0;
  while (box->try_recv()) ++queued;
  return {ok, queued};
}

// One row of the table. `ok` and `queued` are separate expectations because a packet the gate
// drops still counts as a successful send: ok is true while queued is 0.
struct GateCase {
  const char* name;
  // The type-erased function lets send_through_gate instantiations for different parser types
  // share one table.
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
  // Each parser is tried with its own signature and with a foreign one. The STDV rows also vary
  // the filter: a foreign packet passes under "trace" or "info,parser=trace", but not under
  // "info,sensor=trace", which raises another target. With a closed mailbox even a foreign packet
  // must fail, so dropping it may not hide the closure.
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
    // The filter is process-wide state and the gate's decision depends on it, so it is set before
    // any packet of the case is sent.
    log::set_filter(c.filter);
    for (const Way way : {Way::Try, Way::Await, Way::Blocking}) {
      SCOPED_TRACE(std::string(c.name) + ", way " + std::to_string(static_cast<int>(way)));
      const auto [ok, queued] = c.send(rt, way, packet_of(c.payload), c.closed);
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(queued, c.queued);
    }
  }
  // Puts the filter back to "info", so that a case's setting does not leak into tests that run
  // later.
  log::set_filter("info");
}

std::vector<std::uint8_t> stdv_bytes() { return packet::testing::StdvPacket{}.build(); }
std::vector<std::uint8_t> infz_bytes() { return packet::testing::InfzPacket{}.build(); }

// A run goes to the parser as one envelope holding the packets it takes, or
// not at all: what a full or closed mailbox refuses stays with the sender,
// every packet in its place, to be offered again.
TEST(PacketGateTest, ARunIsOneEnvelopeOfThePacketsTheParserTakesOrNothing) {
  // Expected outcome of offering one run. `taken` counts the packets the sender is rid of, dropped
  // ones included, while `queued` counts envelopes. `refused_closed` has three states: empty when
  // the run was accepted, false when the mailbox was full, true when it was closed.
  struct RunCase {
    const char* name;
    std::vector<std::vector<std::uint8_t>> payloads;
    const char* filter;
    std::size_t already_queued;  // of a mailbox of 4
    bool closed;
    std::size_t taken;
    std::optional<bool> refused_closed;
    std::size_t queued;  // envelopes in the mailbox afterwards
  };
  // In the first row three packets are taken but only one envelope is queued. With three slots of
  // four in use, a run of two packets still fits, since it needs a single slot: 3 + 1 = 4. A full
  // mailbox does not refuse a run of foreign packets only, because such a run needs no slot.
  const std::vector<RunCase> cases = {
      {"own and other packets", {stdv_bytes(), infz_bytes(), stdv_bytes()}, "info", 0, false, 3, std::nullopt, 1},
      {"one own packet among others", {infz_bytes(), stdv_bytes(), infz_bytes()}, "info", 0, false, 3, std::nullopt, 1},
      {"only other packets", {infz_bytes(), infz_bytes()}, "info", 0, false, 2, std::nullopt, 0},
      {"other packets, parser at trace", {infz_bytes(), infz_bytes()}, "info,parser=trace", 0, false, 2, std::nullopt,
       1},
      {"a run with one slot left", {stdv_bytes(), stdv_bytes()}, "info", 3, false, 2, std::nullopt, 4},
      {"a full mailbox", {stdv_bytes(), infz_bytes(), stdv_bytes()}, "info", 4, false, 0, false, 4},
      {"a full mailbox, one own packet", {infz_bytes(), stdv_bytes()}, "info", 4, false, 0, false, 4},
      {"a full mailbox, only other packets", {infz_bytes()}, "info", 4, false, 1, std::nullopt, 4},
      {"a closed mailbox", {stdv_bytes(), infz_bytes(), stdv_bytes()}, "info", 0, true, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::set_filter(c.filter);
    auto [address, mailbox] = make_mailbox<STDVParser>(4);
    std::optional<Mailbox<STDVParser>> box(std::move(mailbox));
    for (std::size_t i = 0; i < c.already_queued; ++i) {
      // Fills the mailbox through the plain address rather than the gate, one envelope for each
      // packet.
      ASSERT_TRUE(address.try_do_send<Packet>(packet_of(stdv_bytes())).ok());
    }
    if (c.closed) box->receiver().close();
    std::vector<Packet> packets;
    std::vector<const std::uint8_t*> bodies;
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      packets.push_back(packet_of(c.payloads[i], 0x0A0000020A000001ull, static_cast<std::int64_t>(i)));
      // Remembers where each payload lives, so that a refused packet can be shown to be the same
      // buffer and not a copy.
      bodies.push_back(packets.back().payload().data());
    }
    const auto post = parser::gated_packets(address).try_do_send_run(std::span<Packet>(packets));
    EXPECT_EQ(post.taken, c.taken);
    EXPECT_EQ(post.closed, c.refused_closed);
    // Tests whether the optional holds a value, not the value itself: a full mailbox gives false
    // inside it and must enter this branch too.
    if (post.closed) {
      for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE("refused packet " + std::to_string(i));
        ASSERT_TRUE(packets[i]);
        EXPECT_EQ(packets[i].payload().data(), bodies[i]);
        // The timestamp was set to the packet's index, so this catches a refused run that comes
        // back in another order.
        EXPECT_EQ(packets[i].timestamp(), static_cast<std::int64_t>(i));
      }
    }
    std::size_t queued = 0;
    while (box->try_recv()) ++queued;
    EXPECT_EQ(queued, c.queued);
  }
  log::set_filter("info");
}

// The parser handles a run's packets one by one, in order, as if each had come alone.
TEST(PacketGateTest, AParserHandlesARunsPacketsInOrder) {
  Runtime rt(Runtime::Options{"gate-test", 2});
  // Entered before the parser is started, and declared after the runtime so that it is released
  // first.
  auto guard = rt.enter();
  auto parser = STDVParser::run(STDVParser{}, "stdv").value();
  test::Channel<packet::SharedPoints> listener;
  // Waits for the reply to the registration, not just for its posting, so the listener is in place
  // before the first packet is offered.
  ASSERT_TRUE(parser.address.blocking_send(Observer<packet::SharedPoints>::Register(*listener.recipient))
                  .value()
                  .blocking_recv()
                  .ok());
  // Six packets with the times 10, 11, 20, 21, 30 and 31, where the odd times belong to the
  // foreign INFZ packets.
  std::vector<Packet> packets;
  for (std::int64_t time : {10, 20, 30}) {
    packets.push_back(packet_of(stdv_bytes(), 0x0A0000020A000001ull, time));
    packets.push_back(packet_of(infz_bytes(), 0x0A0000020A000001ull, time + 1));
  }
  const auto post = parser::gated_packets(parser.address).try_do_send_run(std::span<Packet>(packets));
  // All six count as taken, although the three INFZ packets are left out of the envelope.
  EXPECT_EQ(post.taken, packets.size());
  const auto batches = listener.take(3);
  ASSERT_EQ(batches.size(), 3u);
  // Had an INFZ packet produced a batch, its time 11 would show up in place of 20 below.
  EXPECT_EQ(batches[0]->receive_time, 10);
  EXPECT_EQ(batches[1]->receive_time, 20);
  EXPECT_EQ(batches[2]->receive_time, 30);
  (void)parser.address.blocking_do_send(Signal::Terminate);
  (void)parser.handle.wait();
}

// A listener with less room than a run holds up the rest of the run, and
// later runs behind it, without losing a packet or changing their order.
TEST(PacketGateTest, AFullListenerHoldsUpARunWithoutLosingAPacket) {
  Runtime rt(Runtime::Options{"gate-test", 2});
  auto guard = rt.enter();
  auto parser = STDVParser::run(STDVParser{}, "stdv").value();
  // Room for two batches against runs of eight packets, so a single run already overfills the
  // listener.
  test::Channel<packet::SharedPoints> listener(2);
  ASSERT_TRUE(parser.address.blocking_send(Observer<packet::SharedPoints>::Register(*listener.recipient))
                  .value()
                  .blocking_recv()
                  .ok());
  constexpr std::int64_t kRuns = 12, kPerRun = 8;
  // Sending needs its own thread: the blocking sends may wait until the listener is drained, which
  // the test thread does below. On one thread the two would wait for each other.
  std::thread sender([&] {
    const auto gate = parser::gated_packets(parser.address);
    for (std::int64_t r = 0; r < kRuns; ++r) {
      std::vector<Packet> run;
      for (std::int64_t i = 0; i < kPerRun; ++i) {
        // The times number the packets across all runs: run 2, packet 3 gets 2 * 8 + 3 = 19, and
        // the last of the 96 gets 95.
        run.push_back(packet_of(stdv_bytes(), 0x0A0000020A000001ull, r * kPerRun + i));
      }
      // The blocking fallback of a refused run: its packets one by one.
      if (gate.try_do_send_run(std::span<Packet>(run)).closed) {
        // A refused run leaves its packets with the sender, so each can still be moved out here.
        // Finishing them before the next run is offered keeps the order.
        for (auto& packet : run) ASSERT_TRUE(gate.blocking_do_send(std::move(packet)).ok());
      }
    }
  });
  // Must come before the join, since the sender may be blocked until these batches are taken.
  const auto batches = listener.take(kRuns * kPerRun);
  sender.join();
  ASSERT_EQ(batches.size(), static_cast<std::size_t>(kRuns * kPerRun));
  // Position and time must agree for each batch, so a lost, doubled or swapped packet shows at the
  // first index it shifts.
  for (std::size_t i = 0; i < batches.size(); ++i) EXPECT_EQ(batches[i]->receive_time, static_cast<std::int64_t>(i));
  (void)parser.address.blocking_do_send(Signal::Terminate);
  (void)parser.handle.wait();
}

}  // namespace
}  // namespace orvane
