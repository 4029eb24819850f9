#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "orvane/source/packet.hpp"

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Packet, KeepsItsFourValues) {
  const Bytes payload = {1, 2, 3};
  const Bytes header = {9, 8};
  Packet p = Packet::make(payload, header, 0x000005FFC0A8010Aull, -42);
  EXPECT_EQ(Bytes(p.payload().begin(), p.payload().end()), payload);
  EXPECT_EQ(Bytes(p.header().begin(), p.header().end()), header);
  EXPECT_EQ(p.source_id(), 0x000005FFC0A8010Aull);
  EXPECT_EQ(p.timestamp(), -42);
}

TEST(Packet, EmptyPayloadWithHeaderIsValid) {
  const Bytes header(42, 7);
  Packet p = Packet::make({}, header, 1, 2);
  EXPECT_TRUE(p.payload().empty());
  EXPECT_EQ(p.header().size(), 42u);
}

TEST(Packet, NothingReferToTheBuffersItWasBuiltFrom) {
  Bytes payload = {1, 2, 3};
  Packet p = Packet::make(payload, {}, 0, 0);
  payload.assign({7, 7, 7});
  EXPECT_EQ(p.payload()[0], 1);
  EXPECT_NE(p.payload().data(), payload.data());
}

TEST(Packet, TakesVectorsLikeTheNetworkSourceHandsThem) {
  Packet p(Bytes{4, 5}, {}, 0xFFFFFFFFFFFFFFFFull, 7);
  EXPECT_EQ(p.payload().size(), 2u);
  EXPECT_TRUE(p.header().empty());
  EXPECT_EQ(p.source_id(), 0xFFFFFFFFFFFFFFFFull);
}

TEST(Packet, CreateLetsTheCallerWriteTheBytes) {
  Packet p = Packet::create(3, 1, 5, 6, [](std::span<std::uint8_t> payload, std::span<std::uint8_t> header) {
    payload[0] = 1;
    payload[1] = 2;
    payload[2] = 3;
    header[0] = 4;
  });
  EXPECT_EQ(Bytes(p.payload().begin(), p.payload().end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(p.header()[0], 4);
}

TEST(Packet, CopiesShareOneBody) {
  Packet a = Packet::make(Bytes{1, 2, 3}, Bytes{4}, 3, 4);
  EXPECT_EQ(a.use_count(), 1u);
  {
    Packet b = a;
    EXPECT_EQ(a.use_count(), 2u);
    EXPECT_TRUE(a == b);
    EXPECT_EQ(b.payload().data(), a.payload().data());
    EXPECT_EQ(b.header().data(), a.header().data());
    EXPECT_EQ(b.source_id(), a.source_id());
    EXPECT_EQ(b.timestamp(), a.timestamp());
  }
  EXPECT_EQ(a.use_count(), 1u);
  EXPECT_EQ(a.payload()[2], 3);
}

TEST(Packet, PayloadIsSixteenByteAligned) {
  for (std::size_t n : {0u, 1u, 17u, 1500u}) {
    Packet p = Packet::make(Bytes(n, 1), Bytes(3, 2), 0, 0);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.payload().data()) % 16, 0u) << n;
  }
}

TEST(Packet, AssignmentAndMoveKeepCountsRight) {
  Packet a = Packet::make(Bytes{1}, {}, 1, 1);
  Packet b = Packet::make(Bytes{2}, {}, 2, 2);
  b = a;
  EXPECT_EQ(a.use_count(), 2u);
  const Packet& same = b;  // through a reference: clang refuses a literal `b = b`
  b = same;                // self-assignment keeps the body
  EXPECT_EQ(a.use_count(), 2u);
  Packet c = std::move(b);
  EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move): moved-from packets are empty
  EXPECT_TRUE(b.payload().empty());
  EXPECT_EQ(a.use_count(), 2u);
  c = std::move(a);
  EXPECT_EQ(c.use_count(), 1u);
  EXPECT_EQ(c.payload()[0], 1);
}

TEST(Packet, CopiesMayBeReleasedOnOtherThreads) {
  Packet p = Packet::make(Bytes(100, 9), {}, 1, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([p] {
      for (int i = 0; i < 10000; ++i) {
        Packet q = p;
        ASSERT_EQ(q.payload()[99], 9);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(p.use_count(), 1u);
}

}  // namespace
}  // namespace orvane
