#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <thread>
#include <vector>

#include "orvane/runtime/bounded_channel.hpp"
#include "orvane/source/packet.hpp"
#include "orvane/test/latch.hpp"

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

// What a packet says its body takes is what a source's backlog charges for
// it: never less than its bytes and bookkeeping, and a pooled body's whole
// block. A payload just under a power of two (a 1,004-byte datagram) does not
// fit a block of that power with the bookkeeping in front of it.
TEST(Packet, AllocatedSizeCoversTheWholeBody) {
  struct Case {
    std::size_t payload;
    std::size_t header;
  };
  for (const auto c : {Case{0, 0}, Case{1, 0}, Case{500, 12}, Case{1004, 0}, Case{1024, 0}, Case{9000, 40},
                       Case{70000, 0}}) {
    Packet p = Packet::make(Bytes(c.payload, 1), Bytes(c.header, 2), 0, 0);
    const auto size = p.allocated_size();
    EXPECT_GT(size, c.payload + c.header) << c.payload;
    if (detail::packet_pool_figures(c.payload + c.header).bound != 0) {
      EXPECT_TRUE(std::has_single_bit(size)) << c.payload << ": a pooled body takes a whole block, " << size;
    }
    Packet moved = std::move(p);
    EXPECT_EQ(p.allocated_size(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.allocated_size(), size);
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

// Bodies are kept for reuse once freed, by whichever thread: a body handed
// out again while a copy still reads it, or one too small for its packet,
// shows as bytes that changed under a reader.
TEST(Packet, BodiesFreedOnAnotherThreadComeBackIntact) {
  // Sizes on both sides of the kept classes' bounds, and one beyond the last.
  const std::size_t sizes[] = {0, 1, 463, 464, 465, 1400, 1500, 2000, 4000, 9000, 30000, 65000, 70000};
  const auto byte_at = [](std::size_t n, std::size_t i) { return static_cast<std::uint8_t>(n * 7 + i * 13); };
  auto [tx, rx] = BoundedChannel<Packet>::create(8);
  std::vector<Packet> kept;  // copies the making thread keeps a while, then frees
  std::thread reader([rx = std::move(rx), &byte_at]() mutable {
    std::size_t n = 0;
    while (auto p = rx.blocking_recv()) {
      const auto payload = p->payload();
      ASSERT_EQ(p->timestamp(), static_cast<std::int64_t>(n));
      ASSERT_EQ(payload.size() + p->header().size(), static_cast<std::size_t>(p->source_id()));
      for (std::size_t i = 0; i < payload.size(); ++i) ASSERT_EQ(payload[i], byte_at(n, i)) << "packet " << n;
      for (std::uint8_t b : p->header()) ASSERT_EQ(b, static_cast<std::uint8_t>(n));
      ++n;
    }
  });
  for (std::size_t n = 0; n < 6000; ++n) {
    const std::size_t size = sizes[n % std::size(sizes)];
    const std::size_t header = n % 3 == 0 ? 42 : 0;
    Packet p = Packet::create(size, header, size + header, static_cast<std::int64_t>(n),
                              [&](std::span<std::uint8_t> payload, std::span<std::uint8_t> head) {
                                for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = byte_at(n, i);
                                std::fill(head.begin(), head.end(), static_cast<std::uint8_t>(n));
                              });
    if (n % 5 == 0) kept.push_back(p);
    if (kept.size() == 16) kept.clear();
    ASSERT_TRUE(tx.blocking_send(std::move(p)).ok());
  }
  { auto done = std::move(tx); }
  reader.join();
}

// The pool between a making and a freeing thread: bodies freed on one thread
// in whole batches are what a thread that makes packets next gets back, and
// what the class keeps stays within its bound however many threads free and
// however many bodies they free.
constexpr std::size_t kPooledPayload = 6000;  // a class the other tests do not use

std::vector<Packet> make_on_a_thread(std::size_t n) {
  std::vector<Packet> made;
  std::thread([&] {
    for (std::size_t i = 0; i < n; ++i) made.push_back(Packet::make(Bytes(kPooledPayload, 1), {}, 1, 1));
  }).join();
  return made;
}

// Where the bodies of `n` packets a new thread makes land, sorted; each
// holds what was written into it.
std::vector<const std::uint8_t*> made_again_on_a_thread(std::size_t n) {
  std::vector<const std::uint8_t*> bodies;
  std::thread([&] {
    std::vector<Packet> again;
    for (std::size_t i = 0; i < n; ++i) {
      again.push_back(Packet::make(Bytes(kPooledPayload, 2), {}, 1, 1));
      bodies.push_back(again.back().payload().data());
    }
    for (const auto& p : again) ASSERT_EQ(p.payload()[kPooledPayload - 1], 2);
  }).join();
  std::sort(bodies.begin(), bodies.end());
  return bodies;
}

// Holds every body the class keeps, so that a test starts with room in the
// pool whatever ran before it; they go back from a thread that then ends.
struct EmptiedPool {
  std::vector<Packet> held = make_on_a_thread(detail::packet_pool_figures(kPooledPayload).bound);
  ~EmptiedPool() {
    std::thread([this] { held.clear(); }).join();
  }
};

TEST(PacketPool, BodiesFreedInBatchesOnAnotherThreadAreMadeAgain) {
  const auto figures = detail::packet_pool_figures(kPooledPayload);
  if (figures.bound == 0) GTEST_SKIP() << "packet bodies go to the heap in this build";
  EmptiedPool emptied;
  const std::size_t n = 2 * figures.batch;
  auto made = make_on_a_thread(n);
  std::vector<const std::uint8_t*> freed;
  for (const auto& p : made) freed.push_back(p.payload().data());
  std::thread([&] {
    made.clear();
    // Whole batches leave nothing with the freeing thread.
    EXPECT_EQ(detail::packet_pool_figures(kPooledPayload).held_by_this_thread, 0u);
  }).join();
  std::sort(freed.begin(), freed.end());
  EXPECT_EQ(made_again_on_a_thread(n), freed);
}

TEST(PacketPool, AThreadThatEndsHandsBackWhatItHolds) {
  const auto figures = detail::packet_pool_figures(kPooledPayload);
  if (figures.bound == 0) GTEST_SKIP() << "packet bodies go to the heap in this build";
  EmptiedPool emptied;
  // Less than a batch: the freeing thread still holds them when it ends.
  const std::size_t n = figures.batch - 1;
  auto made = make_on_a_thread(n);
  std::vector<const std::uint8_t*> freed;
  for (const auto& p : made) freed.push_back(p.payload().data());
  const std::size_t kept_before = detail::packet_pool_figures(kPooledPayload).kept;
  std::thread([&] {
    made.clear();
    EXPECT_EQ(detail::packet_pool_figures(kPooledPayload).held_by_this_thread, figures.batch);
  }).join();
  // Its bodies are on the shelf and the place it had left is given up.
  EXPECT_EQ(detail::packet_pool_figures(kPooledPayload).kept, kept_before + n);
  std::sort(freed.begin(), freed.end());
  EXPECT_EQ(made_again_on_a_thread(n), freed);
  // The making thread ended holding a part of what it took: handed back too.
  EXPECT_LE(detail::packet_pool_figures(kPooledPayload).kept, figures.bound);
}

// A thread that makes packets and drops them itself (a source nobody
// subscribes to) reuses its own bodies: the class counts no more than the
// batch it holds, however long it goes on.
TEST(PacketPool, AThreadThatMakesAndFreesItselfCountsOnlyWhatItHolds) {
  const auto figures = detail::packet_pool_figures(kPooledPayload);
  if (figures.bound == 0) GTEST_SKIP() << "packet bodies go to the heap in this build";
  EmptiedPool emptied;
  const std::size_t kept_before = detail::packet_pool_figures(kPooledPayload).kept;
  std::thread([&] {
    std::size_t most_kept = 0;
    for (std::size_t i = 0; i < 4 * figures.bound; ++i) {
      {
        Packet p = Packet::make(Bytes(kPooledPayload, 4), {}, 1, 1);
        ASSERT_EQ(p.payload()[0], 4);
      }
      const auto here = detail::packet_pool_figures(kPooledPayload);
      ASSERT_LE(here.held_by_this_thread, here.batch);
      most_kept = std::max(most_kept, here.kept);
    }
    EXPECT_LE(most_kept, kept_before + figures.batch);
  }).join();
}

TEST(PacketPool, KeepsWithinItsBoundHoweverManyThreadsFree) {
  const auto figures = detail::packet_pool_figures(kPooledPayload);
  if (figures.bound == 0) GTEST_SKIP() << "packet bodies go to the heap in this build";
  // Several times the bound, freed by threads that each keep part of a batch
  // when they end, one after another and then together.
  for (std::size_t round = 0; round < 3; ++round) {
    std::vector<std::vector<Packet>> parts(4);
    for (auto& part : parts) part = make_on_a_thread(figures.bound + figures.batch / 2);
    orvane::test::Latch start(static_cast<std::ptrdiff_t>(parts.size()));
    std::vector<std::thread> freeing;
    for (auto& part : parts) {
      freeing.emplace_back([&, round] {
        if (round == 2) start.arrive_and_wait();
        part.clear();
        const auto here = detail::packet_pool_figures(kPooledPayload);
        EXPECT_LE(here.held_by_this_thread, here.batch);
        EXPECT_LE(here.kept, here.bound);
      });
      if (round < 2) freeing.back().join();
    }
    for (auto& t : freeing) {
      if (t.joinable()) t.join();
    }
    EXPECT_LE(detail::packet_pool_figures(kPooledPayload).kept, figures.bound);
  }
  // A making thread takes what is kept and still hands out sound bodies.
  std::thread([&] {
    std::vector<Packet> again;
    for (std::size_t i = 0; i < figures.bound + 1; ++i) again.push_back(Packet::make(Bytes(kPooledPayload, 3), {}, 1, 1));
    for (const auto& p : again) ASSERT_EQ(p.payload()[0], 3);
    EXPECT_LE(detail::packet_pool_figures(kPooledPayload).kept, figures.bound);
  }).join();
}

}  // namespace
}  // namespace orvane
