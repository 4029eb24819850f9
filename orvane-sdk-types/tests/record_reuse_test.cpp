// Records of released packets are reused by the next decode on any thread.
// Threads decode, hand their records to a neighbour, and check every record
// they hold, so a block given out twice, or reused before its last reader let
// go, shows up as a changed record (and, under ThreadSanitizer, as a race).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <orvane/packet/panic.hpp>
#include <orvane/packet/sensor_info.hpp>
#include <orvane/packet/waveform.hpp>
#include <orvane/test/latch.hpp>
#include <packet_builders.hpp>

namespace orvane::packet {
namespace {

using testing::AdcpPacket;
using testing::Bytes;
using testing::InfzPacket;
using testing::PanicPacket;

constexpr int THREADS = 3;
constexpr int PACKETS = 3000;

// The result keeps just the low byte, so it depends on the low eight bits of the tag and repeats
// every 256 tags: tag 1 gives 138, and so does tag 257. The checks therefore compare the tag or
// its low half as well.
std::uint8_t fill_of(std::uint64_t tag) { return static_cast<std::uint8_t>(tag * 131 + 7); }

// decode sets exactly one of the three pointers. Destroying a Held drops its reference to the
// record, and that may happen on another thread than the one that decoded it.
struct Held {
  std::uint64_t tag = 0;
  SharedWaveform wave;
  SharedSensorInfo info;
  SharedPanicMessage panic;
};

bool intact(const Held& h) {
  const std::uint8_t fill = fill_of(h.tag);
  if (h.wave) {
    return h.wave->timestamp == h.tag &&
           std::all_of(h.wave->samples.begin(), h.wave->samples.end(), [&](std::uint8_t b) { return b == fill; });
  }
  if (h.panic) {
    return h.panic->header_u64_20 == h.tag && h.panic->header_u32_4 == static_cast<std::uint32_t>(h.tag) &&
           std::all_of(h.panic->header_bytes_12.begin(), h.panic->header_bytes_12.end(),
                       [&](std::uint8_t b) { return b == fill; });
  }
  // Reached when the other two pointers are null, so info must be set here. The serial number
  // holds 32 bits, so the low half of the tag is compared, and decode wrote 1000 payload bytes.
  return h.info->info.serial_number == static_cast<std::uint32_t>(h.tag) &&
         std::all_of(h.info->info.payload.begin(), h.info->info.payload.begin() + 1000,
                     [&](std::uint8_t b) { return b == fill; });
}

Held decode(std::uint64_t tag) {
  Held h{tag, nullptr, nullptr, nullptr};
  // 2^32 leaves 1 when divided by 3, so packet i of thread t has kind (t + i) % 3. Threads at the
  // same i thus decode different kinds; thread 1 at i = 1 builds a panic packet.
  if (tag % 3 == 2) {
    PanicPacket p;
    p.u64_20 = tag;
    p.u32_4 = static_cast<std::uint32_t>(tag);
    p.bytes_12.fill(fill_of(tag));
    h.panic = parse_panic(p.build(), {1, 2}).value();
  } else if (tag % 3 == 0) {
    AdcpPacket p;
    p.timestamp = tag;
    p.samples = Bytes(1376, fill_of(tag));
    h.wave = parse_adcp(p.build(), {1, 2}).value();
  } else {
    InfzPacket p;
    p.serial_number = static_cast<std::uint32_t>(tag);
    p.payload = Bytes(1000, fill_of(tag));
    h.info = parse_infz(p.build(), {1, 2}).value();
  }
  return h;
}

TEST(RecordReuse, RecordsHandedBetweenThreadsStayIntact) {
  struct Mailbox {
    std::mutex mutex;
    std::deque<Held> held;
  };
  std::vector<Mailbox> boxes(THREADS);
  orvane::test::Latch start(THREADS);
  std::vector<int> broken(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < PACKETS; ++i) {
        Held mine = decode((std::uint64_t{static_cast<std::uint32_t>(t)} << 32) | static_cast<std::uint32_t>(i));
        if (!intact(mine)) ++broken[t];
        std::deque<Held> received;
        {
          // The swap keeps the lock short, and the records are checked outside it. They are
          // released at the end of the round, after the neighbour's lock, which is declared later
          // and so unlocked first.
          std::lock_guard lock(boxes[t].mutex);
          received.swap(boxes[t].held);
        }
        for (const Held& h : received) broken[t] += intact(h) ? 0 : 1;
        // The thread's own mailbox is unlocked by now. Holding one lock at a time keeps the ring
        // of threads from deadlocking.
        std::lock_guard lock(boxes[(t + 1) % THREADS].mutex);
        boxes[(t + 1) % THREADS].held.push_back(std::move(mine));
      }
    });
  }
  for (auto& th : threads) th.join();
  // The last records handed over may have had no reader. With the threads joined, they can be read
  // without the locks.
  for (auto& box : boxes) {
    for (const Held& h : box.held) EXPECT_TRUE(intact(h)) << h.tag;
  }
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(broken[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace orvane::packet
