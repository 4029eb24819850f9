/*
 * Feeds hand-made Ethernet frames to a PcapPacketBuilder and checks the packet, or the absence of
 * one, that each call to build gives back. A frame that decodes to an unfragmented IPv4 datagram
 * yields a packet at once, and one that does not decode is passed on whole. Fragments are held in
 * the builder's table until their datagram is complete, so those tests depend on the order of
 * calls and on the capture times passed in. The pending count shows whether an entry was kept,
 * emitted or dropped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "orvane/source/pcap/builder.hpp"
#include "orvane/source/pcap/format.hpp"
#include "pcap_support.hpp"

namespace orvane {
namespace {

using namespace pcap_test;

// Copies the view into a vector, because spans have no equality operator for the checks to use.
Bytes bytes_of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// The packet of one frame; fails the test when the builder gives none.
Packet build_one(PcapPacketBuilder& b, const Bytes& frame, std::int64_t ts = 1) {
  auto r = b.build(ts, frame);
  EXPECT_TRUE(r.ok());
  // A non-void function cannot use ASSERT, so a missing packet is recorded as a failure and an
  // empty packet returned instead of reading an empty result.
  if (!r.ok() || !r.value()) {
    ADD_FAILURE() << "no packet";
    return Packet::make({}, {}, 0, 0);
  }
  return *r.value();
}

// Feeds frames in turn; the packets they complete, in order.
std::vector<Packet> feed(PcapPacketBuilder& b, const std::vector<Bytes>& frames, std::int64_t first_ts = 100) {
  std::vector<Packet> out;
  std::int64_t ts = first_ts;
  for (const Bytes& f : frames) {
    // Stamps rise by one per frame and start again at first_ts on each call, so later calls on one
    // builder can step back in time.
    auto r = b.build(ts++, f);
    EXPECT_TRUE(r.ok());
    if (r.ok() && r.value()) out.push_back(*r.value());
  }
  return out;
}

// Ten bytes are fewer than the 14 of an Ethernet header, so there is nothing to decode.
TEST(Builder, ShortFrameIsWholePayloadWithoutAddress) {
  PcapPacketBuilder b(3);
  const Bytes frame = pattern(10);
  Packet p = build_one(b, frame, 77);
  EXPECT_EQ(bytes_of(p.payload()), frame);
  EXPECT_TRUE(p.header().empty());
  // The handle is the source index in the top 24 bits, then 0xFF, then the IPv4 address. Index 3
  // without an address gives 0x000003, FF, 00000000.
  EXPECT_EQ(p.source_id(), 0x000003FF00000000ull);
  EXPECT_EQ(p.timestamp(), 77);
  // An empty frame still gives a packet, with an empty payload.
  EXPECT_TRUE(build_one(b, {}).payload().empty());
}

TEST(Builder, FramesThatAreNotDecodableIpv4AreWholePayloads) {
  Ipv4 truncated_udp;
  Bytes cut_header = ethernet(0x0800, Ipv4{}.build({}));
  // 33 bytes leave the IPv4 header one byte short of its minimum of 20.
  cut_header.resize(14 + 19);
  Bytes v6_header = Ipv4{}.build(udp(pattern(4)));
  // Only the version nibble changes to 6; the header length nibble stays at 5 words, so the
  // version alone must cause the refusal.
  v6_header[0] = 0x65;
  Ipv4 too_long;
  // The datagram really has 20 + 8 + 10 = 38 bytes.
  too_long.total_length = 200;
  Ipv4 below_header;
  below_header.total_length = 12;
  // In the UDP length rows, ten payload bytes make 18 the right value: 19 claims one byte too
  // many, and 7 is one less than the UDP header itself.
  const struct {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"ARP", ethernet(0x0806, pattern(28))},
      {"IPv6", ethernet(0x86DD, pattern(48))},
      {"PPPoE session", ethernet(0x8864, pattern(48))},
      {"802.3 length field", ethernet(0x0040, pattern(64))},
      {"IPv4 with a truncated UDP header", ethernet(0x0800, truncated_udp.build(Bytes(5, 1)))},
      {"IPv4 header cut short", cut_header},
      {"version 6 under the IPv4 ether type", ethernet(0x0800, v6_header)},
      {"total length beyond the bytes present", ethernet(0x0800, too_long.build(udp(pattern(10))))},
      {"total length below the header length", ethernet(0x0800, below_header.build(udp(pattern(10))))},
      {"UDP length beyond the IPv4 payload", ethernet(0x0800, Ipv4{}.build(udp(pattern(10), 19)))},
      {"UDP length below its header", ethernet(0x0800, Ipv4{}.build(udp(pattern(10), 7)))},
      {"VLAN tag cut short", Bytes{2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x81, 0x00, 0, 1}},
  };
  for (const auto& c : cases) {
    PcapPacketBuilder b(3);
    Packet p = build_one(b, c.frame);
    EXPECT_EQ(bytes_of(p.payload()), c.frame) << c.what;
    EXPECT_TRUE(p.header().empty()) << c.what;
    EXPECT_EQ(p.source_id(), 0x000003FF00000000ull) << c.what;
  }
}

TEST(Builder, UdpDatagramGivesPayloadHeaderAndHandle) {
  PcapPacketBuilder b(5);
  const Bytes payload = pattern(1000);
  const Bytes frame = udp_frame(payload);
  Packet p = build_one(b, frame, 123456);
  EXPECT_EQ(bytes_of(p.payload()), payload);
  // 42 is 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP.
  EXPECT_EQ(bytes_of(p.header()), Bytes(frame.begin(), frame.begin() + 42));
  EXPECT_EQ(p.source_id(), 0x000005FFC0A8010Aull);
  EXPECT_EQ(p.timestamp(), 123456);
}

TEST(Builder, VlanTagsLengthenTheHeader) {
  const Bytes payload = pattern(1000);
  const struct {
    std::initializer_list<std::uint16_t> tags;
    std::size_t header;
  } cases[] = {{{0x8100}, 46}, {{0x88A8, 0x8100}, 50}, {{0x9100, 0x8100}, 50}};
  for (const auto& c : cases) {
    PcapPacketBuilder b(5);
    Packet p = build_one(b, ethernet(0x0800, Ipv4{}.build(udp(payload)), c.tags));
    EXPECT_EQ(bytes_of(p.payload()), payload);
    EXPECT_EQ(p.header().size(), c.header);
    EXPECT_EQ(p.source_id(), 0x000005FFC0A8010Aull);
  }
}

TEST(Builder, PaddedFrameGivesTheUdpPayloadOnly) {
  PcapPacketBuilder b(1);
  Bytes frame = udp_frame(pattern(4));
  frame.resize(60, 0);  // Ethernet minimum
  Packet p = build_one(b, frame);
  EXPECT_EQ(bytes_of(p.payload()), pattern(4));
  // The header length is the frame less the payload, so the 14 padding bytes count too: 56, not
  // 42.
  EXPECT_EQ(p.header().size(), 60u - 4u);
}

TEST(Builder, EmptyUdpPayloadGivesTheWholeFrameAsHeader) {
  PcapPacketBuilder b(1);
  const Bytes frame = udp_frame({});
  Packet p = build_one(b, frame);
  EXPECT_TRUE(p.payload().empty());
  EXPECT_EQ(bytes_of(p.header()), frame);
}

TEST(Builder, UdpLengthBoundsThePayload) {
  PcapPacketBuilder b(1);
  // The UDP length of 14 leaves 6 payload bytes; the other 4 lie within the IPv4 datagram but are
  // not delivered.
  Packet p = build_one(b, ethernet(0x0800, Ipv4{}.build(udp(pattern(10), 8 + 6))));
  const Bytes ten = pattern(10);
  EXPECT_EQ(bytes_of(p.payload()), Bytes(ten.begin(), ten.begin() + 6));
}

TEST(Builder, IpOptionsAndOtherProtocols) {
  PcapPacketBuilder b(1);
  Ipv4 with_options;
  // Eight option bytes make the IPv4 header 28 bytes long, so the UDP header must be looked for 8
  // bytes further on.
  with_options.options = 8;
  Packet p = build_one(b, ethernet(0x0800, with_options.build(udp(pattern(30)))));
  EXPECT_EQ(bytes_of(p.payload()), pattern(30));
  EXPECT_EQ(p.header().size(), 14u + 28u + 8u);

  // The transport is not examined: a TCP segment passes on as the IPv4 payload.
  Ipv4 tcp;
  tcp.protocol = 6;
  const Bytes segment = pattern(40);
  Packet q = build_one(b, ethernet(0x0800, tcp.build(segment)));
  EXPECT_EQ(bytes_of(q.payload()), segment);
  // Just Ethernet and IPv4, 14 + 20; no transport header is taken off here.
  EXPECT_EQ(q.header().size(), 34u);
}

TEST(Builder, HandlesAtAndAbove2To63) {
  // An index of 0x800000 or more sets bit 63 of the handle, which must survive as an unsigned
  // value.
  const struct {
    std::uint64_t index;
    std::uint64_t id;
  } cases[] = {
      {0x800000, 0x800000FFC0A8010Aull},
      {0xFFFFFF, 0xFFFFFFFFC0A8010Aull},
      {0x1FFFFFF, 0xFFFFFFFFC0A8010Aull},  // bits above 24 leave the 64-bit handle
  };
  for (const auto& c : cases) {
    PcapPacketBuilder b(c.index);
    EXPECT_EQ(build_one(b, udp_frame(pattern(8))).source_id(), c.id);
    // The free function must agree with the builder, so that a handle computed from index and
    // address matches the packets.
    EXPECT_EQ(pcap::replay_source_id(c.index, 0xC0A8010A), c.id);
  }
  PcapPacketBuilder b(0x800000);
  EXPECT_EQ(build_one(b, pattern(5)).source_id(), 0x800000FF00000000ull);
  // A new index applies to the packets built after the call.
  b.set_source_index(3);
  Ipv4 from;
  from.source = ip(10, 0, 0, 1);
  EXPECT_EQ(build_one(b, udp_frame(pattern(8), from)).source_id(), 0x000003FF0A000001ull);
}

TEST(Builder, TwoFragmentsGiveOnePacketStampedByTheFirst) {
  PcapPacketBuilder b(1);
  // With its UDP header the datagram has 1588 bytes, cut into 1480 and 108.
  const Bytes payload = pattern(1480 + 100);
  auto frames = fragments(payload, 1480);
  ASSERT_EQ(frames.size(), 2u);
  auto first = b.build(1000, frames[0]);
  ASSERT_TRUE(first.ok());
  // A stored fragment is a success without a packet, not an error.
  EXPECT_FALSE(first.value().has_value());
  EXPECT_EQ(b.pending_datagrams(), 1u);
  auto second = b.build(2000, frames[1]);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second.value().has_value());
  const Packet& p = *second.value();
  EXPECT_EQ(bytes_of(p.payload()), payload);
  // A reassembled packet has no single frame to take a header from, so its header is empty, unlike
  // that of an unfragmented one.
  EXPECT_TRUE(p.header().empty());
  EXPECT_EQ(p.timestamp(), 1000);
  EXPECT_EQ(p.source_id(), 0x000001FFC0A8010Aull);
  EXPECT_EQ(b.pending_datagrams(), 0u) << "the entry is reset after emitting";
}

TEST(Builder, FragmentsInAnyOrderWithDuplicates) {
  const Bytes payload = pattern(5000, 3);
  const auto in_order = fragments(payload, 800);
  ASSERT_EQ(in_order.size(), 7u);
  std::vector<std::vector<Bytes>> orders;
  orders.push_back(in_order);
  orders.emplace_back(in_order.rbegin(), in_order.rend());
  auto dup = in_order;
  // The order becomes 0 1 1 2 3 0 4 5 6. Both copies precede the last missing piece; a copy after
  // completion would open a new entry and leave one pending.
  dup.insert(dup.begin() + 2, in_order[1]);
  dup.insert(dup.begin() + 5, in_order[0]);
  orders.push_back(dup);
  // The fixed seed makes a failing order repeatable with the same standard library.
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    auto shuffled = in_order;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    orders.push_back(shuffled);
  }
  for (const auto& frames : orders) {
    PcapPacketBuilder b(1);
    auto packets = feed(b, frames);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(bytes_of(packets[0].payload()), payload);
    EXPECT_EQ(packets[0].timestamp(), 100) << "stamped by the first fragment seen";
    EXPECT_EQ(b.pending_datagrams(), 0u);
  }
}

TEST(Builder, OverlappingFragmentsComplete) {
  const Bytes payload = pattern(3000);
  const Bytes datagram = udp(payload);
  auto chunk = [&](std::size_t from, std::size_t to, bool more) {
    Ipv4 part;
    // Offsets are stored in units of 8 bytes, so every cut must start at a multiple of 8; 800 is
    // written as 100.
    part.fragment_offset = static_cast<std::uint16_t>(from / 8);
    part.more_fragments = more;
    return ethernet(0x0800, part.build(Bytes(datagram.begin() + from, datagram.begin() + to)));
  };
  PcapPacketBuilder b(1);
  // Bytes 800 to 1600 arrive twice with equal content, so this does not settle which copy wins.
  auto packets = feed(b, {chunk(0, 1600, true), chunk(800, 2400, true), chunk(2400, datagram.size(), false)});
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(bytes_of(packets[0].payload()), payload);
}

TEST(Builder, FinalFragmentFirstWaitsForTheGap) {
  const auto frames = fragments(pattern(4000), 1000);
  ASSERT_EQ(frames.size(), 5u);
  PcapPacketBuilder b(1);
  // The final fragment holds bytes 4000 to 4008 and so fixes the total length; only 2000 to 3000
  // is then missing.
  EXPECT_TRUE(feed(b, {frames[4], frames[0], frames[1], frames[3]}).empty());
  EXPECT_EQ(b.pending_datagrams(), 1u);
  auto packets = feed(b, {frames[2]});
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(bytes_of(packets[0].payload()), pattern(4000));
}

TEST(Builder, SendersAndDatagramsInterleaved) {
  // One pair shares the identification and differs in sender, the other shares the sender and
  // differs in identification, so both must be part of the key.
  Ipv4 a, c, a2;
  a.source = ip(10, 0, 0, 1);
  a.identification = 11;
  c.source = ip(10, 0, 0, 2);
  c.identification = 11;
  a2 = a;
  a2.identification = 12;  // a second datagram of the first sender, in flight at once
  const auto fa = fragments(pattern(3000, 1), 1000, a);
  const auto fc = fragments(pattern(2500, 2), 1000, c);
  const auto fa2 = fragments(pattern(2000, 3), 1000, a2);
  std::vector<Bytes> mixed;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i < fa.size()) mixed.push_back(fa[i]);
    if (i < fc.size()) mixed.push_back(fc[i]);
    if (i < fa2.size()) mixed.push_back(fa2[i]);
  }
  PcapPacketBuilder b(1);
  auto packets = feed(b, mixed);
  ASSERT_EQ(packets.size(), 3u);
  // Packets come out in order of completion, here c, a2, a; sorting by their distinct sizes makes
  // the checks independent of that.
  std::sort(packets.begin(), packets.end(),
            [](const Packet& x, const Packet& y) { return x.payload().size() > y.payload().size(); });
  EXPECT_EQ(bytes_of(packets[0].payload()), pattern(3000, 1));
  EXPECT_EQ(packets[0].source_id() & 0xFFFFFFFF, ip(10, 0, 0, 1));
  EXPECT_EQ(bytes_of(packets[1].payload()), pattern(2500, 2));
  EXPECT_EQ(packets[1].source_id() & 0xFFFFFFFF, ip(10, 0, 0, 2));
  EXPECT_EQ(bytes_of(packets[2].payload()), pattern(2000, 3));
}

TEST(Builder, SameIdentificationAfterEmittingStartsAfresh) {
  PcapPacketBuilder b(1);
  // Both datagrams have the same sender and identification; the different patterns would reveal
  // bytes left from the first.
  auto first = feed(b, fragments(pattern(2000, 1), 1000));
  auto second = feed(b, fragments(pattern(1500, 9), 1000));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(bytes_of(second[0].payload()), pattern(1500, 9));
}

TEST(Builder, LoneFinalFragmentShorterThanUdpHeaderGivesNothing) {
  PcapPacketBuilder b(1);
  Ipv4 last;
  // Offset 1 means byte 8, so the first 8 bytes stay missing. An incomplete datagram gives no
  // packet, and the frame is not passed on whole either.
  last.fragment_offset = 1;
  auto r = b.build(1, ethernet(0x0800, last.build(Bytes(4, 1))));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().has_value());
}

TEST(Builder, EmptyUdpPayloadReassembled) {
  // A zero-length UDP payload cut after its header: offset 0 (8 bytes) then an empty final.
  const Bytes datagram = udp({});
  Ipv4 head;
  head.more_fragments = true;
  Ipv4 tail;
  // The empty tail starts at byte 8 and puts the end there, which the head already covers.
  tail.fragment_offset = 1;
  PcapPacketBuilder b(1);
  auto packets = feed(b, {ethernet(0x0800, head.build(datagram)), ethernet(0x0800, tail.build({}))});
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0].payload().empty());
}

TEST(Builder, InconsistentDatagramsAreDropped) {
  const Bytes datagram = udp(pattern(3000));
  auto chunk = [&](std::size_t from, std::size_t to, bool more) {
    Ipv4 part;
    part.fragment_offset = static_cast<std::uint16_t>(from / 8);
    part.more_fragments = more;
    return ethernet(0x0800, part.build(Bytes(datagram.begin() + from, datagram.begin() + to)));
  };
  {
    PcapPacketBuilder b(1);  // a fragment beyond the final fragment's end
    // The end is fixed at 2000, but the second fragment reaches 2400. The whole entry goes, not
    // just the offending fragment.
    EXPECT_TRUE(feed(b, {chunk(1000, 2000, false), chunk(2000, 2400, true)}).empty());
    EXPECT_EQ(b.pending_datagrams(), 0u);
  }
  {
    PcapPacketBuilder b(1);  // two final fragments that disagree
    // The ends are 2000 and 1800.
    EXPECT_TRUE(feed(b, {chunk(1000, 2000, false), chunk(1000, 1800, false)}).empty());
    EXPECT_EQ(b.pending_datagrams(), 0u);
  }
  {
    PcapPacketBuilder b(1);  // a final fragment before bytes already stored
    // Bytes up to 2000 are stored when the final fragment claims an end of 800.
    EXPECT_TRUE(feed(b, {chunk(1000, 2000, true), chunk(400, 800, false)}).empty());
    EXPECT_EQ(b.pending_datagrams(), 0u);
  }
  {
    PcapPacketBuilder b(1);  // beyond the largest IPv4 datagram
    Ipv4 far;
    // The largest offset, 8191 * 8 = 65528, plus 8 bytes gives 65536, past the IPv4 limit of
    // 65535.
    far.fragment_offset = 8191;
    far.more_fragments = true;
    EXPECT_TRUE(feed(b, {chunk(0, 1000, true), ethernet(0x0800, far.build(Bytes(8, 0)))}).empty());
    EXPECT_EQ(b.pending_datagrams(), 0u);
  }
}

TEST(Builder, TableIsBoundedByCount) {
  PcapPacketBuilder b(1, FragmentLimits{2, 2'000'000});
  std::vector<std::vector<Bytes>> datagrams;
  for (std::uint16_t id = 1; id <= 3; ++id) {
    Ipv4 v;
    v.identification = id;
    datagrams.push_back(fragments(pattern(2000, static_cast<std::uint8_t>(id)), 1000, v));
  }
  // Each call sends one frame stamped 100, so the entry to drop follows from the order of calls,
  // not from capture time.
  for (const auto& d : datagrams) EXPECT_TRUE(feed(b, {d[0]}).empty());
  EXPECT_EQ(b.pending_datagrams(), 2u);
  // The least recently touched, datagram 1, was dropped; 2 and 3 still complete.
  EXPECT_EQ(feed(b, {datagrams[1][1], datagrams[1][2]}).size(), 1u);
  EXPECT_EQ(feed(b, {datagrams[2][1], datagrams[2][2]}).size(), 1u);
  // These late fragments open a new entry that lacks its first 1000 bytes, which is the one still
  // pending below.
  EXPECT_TRUE(feed(b, {datagrams[0][1], datagrams[0][2]}).empty());
  EXPECT_EQ(b.pending_datagrams(), 1u);
}

TEST(Builder, StaleDatagramsAreDroppedByCaptureTime) {
  const auto frames = fragments(pattern(2000), 1000);
  PcapPacketBuilder b(1, FragmentLimits{64, 1'000'000});
  // The first two fragments cover bytes 0 to 2000, so the third would complete the datagram if the
  // old entry were still used.
  ASSERT_TRUE(b.build(0, frames[0]).ok());
  ASSERT_TRUE(b.build(10, frames[1]).ok());
  // The identification comes back 5 s later: the old bytes must not mix in.
  auto r = b.build(5'000'000, frames[2]);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().has_value());
  // The pending entry now holds the late fragment alone.
  EXPECT_EQ(b.pending_datagrams(), 1u);
  // Another sender's new datagram sweeps the stale entry out.
  Ipv4 other;
  other.source = ip(1, 2, 3, 4);
  // The entry stamped 5'000'000 is 4'000'000 old here, over the limit of 1'000'000; without the
  // sweep two would be pending.
  ASSERT_TRUE(b.build(9'000'000, fragments(pattern(2000), 1000, other)[0]).ok());
  EXPECT_EQ(b.pending_datagrams(), 1u);
}

TEST(Builder, NonUdpDatagramsReassembleToo) {
  Ipv4 icmp;
  icmp.protocol = 1;
  const Bytes body = pattern(3000);
  // Cut the raw IPv4 payload (no UDP header of ours): the first 8 bytes are dropped as if they were one.
  std::vector<Bytes> frames;
  // The pieces start at 0, 1480 and 2960; the last has 40 bytes and is the only one without the
  // more-fragments flag.
  for (std::size_t at = 0; at < body.size(); at += 1480) {
    Ipv4 part = icmp;
    part.fragment_offset = static_cast<std::uint16_t>(at / 8);
    part.more_fragments = at + 1480 < body.size();
    frames.push_back(ethernet(0x0800, part.build(Bytes(body.begin() + at,
                                                       body.begin() + std::min(body.size(), at + 1480)))));
  }
  PcapPacketBuilder b(1);
  auto packets = feed(b, frames);
  ASSERT_EQ(packets.size(), 1u);
  // Reassembly removes 8 bytes whatever the protocol, whereas an unfragmented non-UDP datagram
  // keeps its full IPv4 payload.
  EXPECT_EQ(bytes_of(packets[0].payload()), Bytes(body.begin() + 8, body.end()));
}

}  // namespace
}  // namespace orvane
