// The parser actors on their own: what each packet costs in log lines and
// deliveries, the sequence line, closed listeners, and settings texts.
#include <packet_builders.hpp>

#include "orvane/parser/hrad_parser.hpp"
#include "orvane/parser/infz_parser.hpp"
#include "orvane/parser/panc_parser.hpp"
#include "orvane/parser/srax_parser.hpp"
#include "orvane/parser/stdv_parser.hpp"
#include "orvane/parser/waveform_parsers.hpp"
#include "parser_test_support.hpp"

namespace orvane {
namespace {

using namespace packet::testing;
using test::Channel;

// Drives single parser actors on a live runtime and judges them by the log lines they write and
// the records their listeners receive. Each test starts a parser, registers listeners, feeds built
// packets and stops the parser again. Registering and feeding both block until the actor has
// replied, so a test can read the log or drain a listener straight afterwards without sleeping.
// The log filter is opened to trace for each test and put back to info, because the lines under
// test are at Trace and Debug level. Parsers keep state per sensor handle, so tests that share one
// parser across cases change the handle with each case.
class ParserActorTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_filter("trace"); }
  void TearDown() override { log::set_filter("info"); }

  template <class P>
  Spawned<P> start(const char* label) {
    // The runtime must be entered while the actor is spawned; the guard holds it until run has
    // returned.
    auto guard = rt_.enter();
    return P::run(P{}, label).value();
  }
  template <class P>
  static void stop(Spawned<P>& s) {
    (void)s.address.blocking_do_send(Signal::Terminate);
    (void)s.handle.wait();
  }
  /// Registers or unregisters a listener and waits until the parser has done it.
  template <class P, class M>
  static void observe(const Spawned<P>& s, Observer<M> message) {
    // The first value is the outcome of the send, the received one is the actor's reply, so the
    // registration is in force on return. A failed assertion leaves this helper and not the
    // calling test.
    ASSERT_TRUE(s.address.blocking_send(std::move(message)).value().blocking_recv().ok());
  }
  /// Hands the parser a packet and waits until it has been handled.
  template <class P>
  static void feed(const Spawned<P>& s, Packet p) {
    ASSERT_TRUE(s.address.blocking_send(std::move(p)).value().blocking_recv().ok());
  }

  /// One packet through a fresh parser with one listener: the TRACE lines it
  /// wrote and the records it delivered.
  template <class P, class M>
  std::pair<std::vector<std::string>, std::vector<M>> one_packet(const char* label, const Bytes& bytes) {
    // The table test calls this many times on one fixture, so lines of earlier packets must go
    // first.
    capture_.clear();
    auto parser = start<P>(label);
    Channel<M> listener;
    observe(parser, Observer<M>::Register(*listener.recipient));
    feed(parser, test::packet_of(bytes, 0xC0A80001C0A8000Aull));
    // The parser has ended before the log and the listener are read, so nothing can be added
    // between the two.
    stop(parser);
    std::vector<std::string> traces;
    for (auto& r : capture_.records()) {
      // Trace lines of this actor's label are the ones counted. Debug lines and lines of other
      // actors do not disturb the exact comparison in the tables.
      if (r.level == log::Level::Trace && log::field_str(r, "Actor", "label") == label) traces.push_back(r.text);
    }
    return {traces, listener.drain()};
  }

  // Declared before the runtime and so destroyed after it: the sink outlives whatever the runtime
  // still logs while it shuts down.
  log::CaptureSink capture_;
  Runtime rt_{Runtime::Options{"sdk-test", 2}};
};

// The same text is expected from every parser whose packet ends before its header does, such as 23
// bytes for STDV or 53 for SRAX.
const std::string kShort = "Could not parse the packet: packet is not long enough for the expected header";

TEST_F(ParserActorTest, EachPacketCostsOneTraceLineAndDeliversAtMostOneRecord) {
  struct Outcome {
    std::vector<std::string> traces;
    std::size_t delivered;
    // Stays 0 when nothing was delivered or when the record type has no handle.
    std::uint64_t handle;  // of the record, when one was delivered
  };
  // Neither type can be deduced from the arguments, which is why the calls below spell out
  // run.operator() with both of them.
  auto run = [&]<class P, class M>(const char* label, const Bytes& bytes) {
    // Plain variables: clang 14 refuses structured bindings in the requires-expression.
    auto outcome = one_packet<P, M>(label, bytes);
    const std::vector<std::string>& traces = outcome.first;
    const std::vector<M>& records = outcome.second;
    std::uint64_t handle = 0;
    if (!records.empty()) {
      // The requires-expression lets one lambda serve record types with and without a handle; for
      // the latter the read is not compiled.
      if constexpr (requires { records[0]->handle; }) handle = records[0]->handle;
    }
    return Outcome{traces, records.size(), handle};
  };
  StdvPacket stdv;
  stdv.points = {{1, 2, 3, 128, 4, 5, 6}, {-1, 0, 0, 0, 0, 0, 0}};
  SraxPacket srax;
  srax.points.resize(3);
  struct Case {
    std::string name;
    Outcome outcome;
    std::vector<std::string> traces;
    std::size_t delivered;
  };
  const std::uint64_t h = 0xC0A80001C0A8000Aull;
  // Each packet is run while the array is being filled, in the order written and with a parser of
  // its own; the checks come afterwards. The trace lists are compared whole, so an extra line
  // fails a case as much as a missing one. An HRAD packet that opens a set costs no Trace line,
  // since there is nothing to deliver yet.
  const Case cases[] = {
      {"stdv short", run.operator()<STDVParser, packet::SharedPoints>("stdv", Bytes(23, 'S')), {kShort}, 0},
      {"stdv", run.operator()<STDVParser, packet::SharedPoints>("stdv", stdv.build()), {"Received 2 points"}, 1},
      {"stdv ignored layout", run.operator()<STDVParser, packet::SharedPoints>("stdv", [] {
         // This layout is passed over in silence: neither a line nor a record, unlike the other
         // refused packets, which cost one line.
         StdvPacket p;
         p.header_version = 0;
         p.point_size = 12;
         return p.build();
       }()), {}, 0},
      {"stdv zenth v7 of another point version",
       run.operator()<STDVParser, packet::SharedRawPoints>("stdv", [] {
         // The same STDV parser handles this packet but delivers it as raw points, so the listener
         // registers for the other record type. With point version 5 the packet is refused and
         // costs a line.
         ZenthV7Packet p;
         p.point_version = 5;
         return p.build();
       }()),
       {"Could not parse the packet: point version is not expected"}, 0},
      {"stdv zenth v7", run.operator()<STDVParser, packet::SharedRawPoints>("stdv", ZenthV7Packet{}.build()),
       {"Received 520 points"}, 1},
      {"hrad short", run.operator()<HRADParser, packet::SharedRawPoints>("hrad", Bytes{'H', 'R', 'A', 'D', 0}),
       {kShort}, 0},
      {"hrad first packet opens a set", run.operator()<HRADParser, packet::SharedRawPoints>("hrad", HradPacket{}.build()),
       {}, 0},
      {"hlz4 of 6 bytes", run.operator()<HRADParser, packet::SharedRawPoints>("hrad", Bytes{'H', 'L', 'Z', '4', 0, 0}),
       {"Could not parse the packet: lz4 decompression failed"}, 0},
      {"srax short", run.operator()<SRAXParser, packet::SharedRawPoints>("srax", Bytes(53, 0)), {kShort}, 0},
      {"srax", run.operator()<SRAXParser, packet::SharedRawPoints>("srax", srax.build()), {"Received 3 points"}, 1},
      {"infz short", run.operator()<INFZParser, packet::SharedSensorInfo>("infz", Bytes{'I', 'N', 'F', 'Z'}), {kShort}, 0},
      {"infz", run.operator()<INFZParser, packet::SharedSensorInfo>("infz", InfzPacket{}.build()),
       {"Received an INFZ packet"}, 1},
      {"panc short", run.operator()<PANCParser, packet::SharedPanicMessage>("panc", Bytes(11, 'C')), {kShort}, 0},
      {"panc signature", run.operator()<PANCParser, packet::SharedPanicMessage>("panc", [] {
         // The four letters that name the parser are not the signature it accepts.
         PanicPacket p;
         p.signature = "PANC";
         return p.build();
       }()), {"Could not parse the packet: packet signature is not expected"}, 0},
      {"panc", run.operator()<PANCParser, packet::SharedPanicMessage>("panc", PanicPacket{}.build()),
       {"Received a PANC packet"}, 1},
      {"adcs short", run.operator()<ADCSParser, packet::SharedWaveform>("adcs", Bytes(45, 'A')), {kShort}, 0},
      {"adcs", run.operator()<ADCSParser, packet::SharedWaveform>("adcs", AdcsPacket{}.build()),
       {"Received an ADCS histogram packet"}, 1},
      {"adcp short", run.operator()<ADCPParser, packet::SharedWaveform>("adcp", Bytes(35, 'A')), {kShort}, 0},
      {"adcp", run.operator()<ADCPParser, packet::SharedWaveform>("adcp", AdcpPacket{}.build()),
       {"Received an ADC waveform packet"}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.outcome.traces, c.traces) << c.name;
    EXPECT_EQ(c.outcome.delivered, c.delivered) << c.name;
    if (c.delivered != 0) {
      // The record must carry the handle the packet came with. A delivered type without a handle
      // would leave 0 here and fail.
      EXPECT_EQ(c.outcome.handle, h) << c.name;
    }
  }
}

TEST_F(ParserActorTest, SequenceGapsAreOneDebugLine) {
  struct Case {
    std::vector<std::uint32_t> ids;
    std::vector<std::string> lines;
  };
  // The expected next id is the last one plus one in 32 bits, so 4294967295 followed by 0 is no
  // gap. A first packet has nothing to be compared with. In the last case 1 to 2 is silent, 2 to 1
  // is reported, and then 1 to 5: the id that was reported becomes the new base, even after a step
  // back.
  const Case cases[] = {
      {{7, 8}, {}},
      {{7, 9}, {"Sequence id changed from 7 to 9"}},
      {{4294967295u, 0}, {}},
      {{5}, {}},
      {{1, 2, 1, 5}, {"Sequence id changed from 2 to 1", "Sequence id changed from 1 to 5"}},
  };
  // One parser serves all cases, so ids are remembered from case to case. Under a single handle
  // the second case would begin with a change from 8 to 7.
  auto parser = start<STDVParser>("stdv");
  std::uint64_t handle = 1;
  for (const auto& c : cases) {
    capture_.clear();
    for (auto id : c.ids) {
      StdvPacket p;
      p.sequence_id = id;
      feed(parser, test::packet_of(p.build(), handle));
    }
    std::vector<std::string> lines;
    for (auto& r : capture_.with_text("Sequence id")) {
      EXPECT_EQ(r.level, log::Level::Debug);
      lines.push_back(r.text);
    }
    EXPECT_EQ(lines, c.lines) << c.ids.size();
    ++handle;  // every case is a sensor of its own
  }
  stop(parser);
}

TEST_F(ParserActorTest, HradSetsGrowForTheirChannelsAndIncompleteOnesAreSaidToBeDiscarded) {
  struct Run {
    // A packet covering count channels from first on.
    std::uint16_t first, count;
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;  // all with timestamp 1000, then one packet of 2000
    bool switch_to_x3;      // the sensor's intensity mode changes before the 2000 packet
    std::size_t delivered;  // points of the batch, 0 for none
    std::vector<std::string> debug;
  };
  // A set starts with 520 slots and grows when a higher channel arrives: 250 + 250 + 40 gives 540.
  // Without channels 260 to 389, 390 of 520 are filled. Channels 530 to 539 grow a full set to 540
  // and leave 520 to 529 empty, hence 530 of 540. The last set is full, yet the new mode needs 3 *
  // 520 = 1560 slots, so it is discarded too.
  const Case cases[] = {
      {"channels 500 to 539 grow the set", {{0, 250}, {250, 250}, {500, 40}}, false, 540, {}},
      {"a missing run", {{0, 130}, {130, 130}, {390, 130}}, false, 0,
       {"Discarded the incomplete set of timestamp 1000: 390 of 520 slots filled"}},
      {"a grown set with a hole", {{0, 520}, {530, 10}}, false, 0,
       {"Discarded the incomplete set of timestamp 1000: 530 of 540 slots filled"}},
      {"a full set opened under another intensity mode", {{0, 520}}, true, 0,
       {"Discarded the set of timestamp 1000: it was opened for 520 slots and the sensor now needs 1560"}},
  };
  auto parser = start<HRADParser>("hrad");
  Channel<packet::SharedRawPoints> listener;
  observe(parser, Observer<packet::SharedRawPoints>::Register(*listener.recipient));
  std::uint64_t handle = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    // Ids run on without gaps within a case, so the holes come from the channels alone.
    std::uint32_t seq = 0;
    auto send = [&](std::uint64_t ts, Run r) {
      HradPacket p;
      p.timestamp = ts;
      p.sequence_id = seq++;
      p.first_channel = r.first;
      // Range repeats the channel number, so a delivered point shows which slot it was put in.
      for (std::uint32_t k = 0; k < r.count; ++k) p.points.push_back({std::uint32_t{r.first} + k, 0, 0});
      feed(parser, test::packet_of(p.build(), handle));
    };
    for (const Run& r : c.runs) send(1000, r);
    if (c.switch_to_x3) {
      // The settings are given for this case's sensor by handle; the full set of 1000 is still
      // open at this moment.
      const std::string text = "[zenth]\nhandle = " + std::to_string(handle) + "\nintensity_mode = \"ambient_x3\"\n";
      ASSERT_TRUE(parser.address.blocking_send(parser::command::Update{text}).value().blocking_recv().value().ok());
    }
    // A new timestamp closes the set of 1000, which is then delivered or discarded. Being full is
    // not enough, as the mode change case shows. The set of 2000 is left open, and as the next
    // case has another handle, nothing closes it.
    send(2000, {0, 1});
    auto batches = listener.drain();
    if (c.delivered == 0) {
      EXPECT_TRUE(batches.empty());
      // One such line per discarded set, whichever of the two reasons the Debug line gives.
      EXPECT_EQ(test::lines_of(capture_, "hrad", "Could not parse the packet: missing packet").size(), 1u);
    } else {
      ASSERT_EQ(batches.size(), 1u);
      ASSERT_EQ(batches[0]->points.size(), c.delivered);
      // With 540 points the last one must have range 539: the batch is in channel order up to its
      // end.
      EXPECT_EQ(batches[0]->points.back().range, c.delivered - 1);
      EXPECT_EQ(test::lines_of(capture_, "hrad", "Received " + std::to_string(c.delivered) + " points").size(), 1u);
    }
    std::vector<std::string> debug;
    for (auto& r : test::lines_of(capture_, "hrad", "Discarded")) {
      EXPECT_EQ(r.level, log::Level::Debug);
      debug.push_back(r.text);
    }
    EXPECT_EQ(debug, c.debug);
    ++handle;  // every case is a sensor of its own
  }
  stop(parser);
}

TEST_F(ParserActorTest, AClosedListenerIsSkippedAndDroppedAfterTheRound) {
  auto parser = start<STDVParser>("stdv");
  // Optional, so that the listener can be destroyed in the middle of the test.
  std::optional<Channel<packet::SharedPoints>> first(std::in_place);
  Channel<packet::SharedPoints> second;
  // Index and recipient are taken before the reset, because unregistering and the log search need
  // them afterwards.
  const auto first_id = first->recipient->index();
  auto first_recipient = *first->recipient;
  observe(parser, Observer<packet::SharedPoints>::Register(*first->recipient));
  observe(parser, Observer<packet::SharedPoints>::Register(*second.recipient));
  first.reset();  // its reader goes: the mailbox is closed

  StdvPacket p;
  p.points.resize(4);
  // The closed listener was registered first; the feed must still be answered with success and the
  // second listener must still get its points.
  feed(parser, test::packet_of(p.build()));
  auto got = second.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->points.size(), 4u);

  // Unregistering logs only for a member that is still there.
  capture_.clear();
  observe(parser, Observer<packet::SharedPoints>::Unregister(first_recipient));
  observe(parser, Observer<packet::SharedPoints>::Unregister(*second.recipient));
  // No line means the parser had dropped the member during the round above. The blank after the
  // index keeps 1 from matching 12.
  EXPECT_TRUE(capture_.with_text("Unregister Actor " + std::to_string(first_id) + " ").empty());
  // The counterpart: a member that is still there gives exactly one line, which shows that the
  // searched text is the right one.
  EXPECT_EQ(capture_.with_text("Unregister Actor " + std::to_string(second.recipient->index()) + " ").size(), 1u);
  stop(parser);
}

TEST_F(ParserActorTest, RefusedSettingsTextsLeaveTheSettingsAsTheyWere) {
  auto parser = start<HRADParser>("hrad");
  struct Case {
    std::string text;
    bool accepted;
  };
  // The order matters: the first text puts sensor 5 into ambient_x3, and the later ones must not
  // undo that, whether they are accepted without concerning this parser or refused. Mode names are
  // case-sensitive, so TOF is refused. The last text is not TOML at all.
  const Case cases[] = {
      {"[zenth]\nhandle = 5\nintensity_mode = \"ambient_x3\"\n", true},
      {"init_list = [\"stdv\"]\n", true},
      {"[stdv]\nhandle = 5\nintensity_mode = \"tof\"\n", true},  // another parser's table
      {"[zenth]\nintensity_mode = \"tof\"\n", false},            // no handle
      {"[zenth]\nhandle = 5\nintensity_mode = \"TOF\"\n", false},
      {"[zenth\n", false},
  };
  for (const auto& c : cases) {
    capture_.clear();
    // The outer values are the send and the receive; the reply itself is the result of the update.
    auto reply = parser.address.blocking_send(parser::command::Update{c.text}).value().blocking_recv().value();
    EXPECT_EQ(reply.ok(), c.accepted) << c.text;
    EXPECT_EQ(test::lines_of(capture_, "hrad", "Could not apply the parser settings").size(), c.accepted ? 0u : 1u)
        << c.text;
  }
  // Sensor 5 still needs 1560 points per set: a set of 520 is incomplete.
  capture_.clear();
  // Four packets of 130 channels fill 0 to 519, a complete set in the default mode. The first
  // packet of 2000 closes the set of 1000; the set of 2000 is just as short, but nothing closes
  // it, so each line below appears once.
  for (std::uint64_t ts : {1000u, 2000u}) {
    for (std::uint16_t i = 0; i < 4; ++i) {
      HradPacket p;
      p.timestamp = ts;
      p.sequence_id = i;
      p.first_channel = static_cast<std::uint16_t>(130 * i);
      p.points.resize(130);
      feed(parser, test::packet_of(p.build(), 5));
    }
  }
  EXPECT_EQ(capture_.with_text("Could not parse the packet: missing packet").size(), 1u);
  EXPECT_EQ(capture_.with_text("Discarded the incomplete set of timestamp 1000: 520 of 1560 slots filled").size(), 1u);
  stop(parser);
}

}  // namespace
}  // namespace orvane
