// The reader against a plain walk of the same capture: every buffer size,
// with and without read-ahead, must give the same items in the same order.
#include <gtest/gtest.h>

#include <random>
#include <variant>

#include "orvane/source/pcap/reader.hpp"
#include "pcap_support.hpp"

namespace orvane {
namespace {

using pcap_test::Bytes;

// For an error, `expect_items` compares just the flag; the other two fields are then left
// unchecked.
struct Expected {
  bool error;
  std::int64_t timestamp;
  Bytes payload;
};

// `items` and `offsets` run in parallel: entry k of both belongs to record k. The seek test
// depends on this to know which items follow a given offset.
struct Capture {
  Bytes bytes;
  std::vector<Expected> items;
  std::vector<std::uint64_t> offsets;  // of each record header
};

// Builds a random capture together with the items a reader should give for it. `largest` bounds
// the size of ordinary records when it should be lower than the snap length; zero means no
// separate bound.
Capture make_capture(std::mt19937& rng, std::uint32_t snap_len, std::size_t records, bool cut_last,
                     std::uint32_t largest = 0) {
  Capture c;
  Bytes& b = c.bytes;
  pcap_test::put_le32(b, 0xA1B2C3D4);
  pcap_test::put_le16(b, 2);
  pcap_test::put_le16(b, 4);
  pcap_test::put_le32(b, 0);
  pcap_test::put_le32(b, 0);
  pcap_test::put_le32(b, snap_len);
  pcap_test::put_le32(b, 1);
  for (std::size_t r = 0; r < records; ++r) {
    const std::uint32_t kind = rng() % 10;
    // Kinds 0 and 1 give 0 to 13 bytes, too short for an Ethernet header. Kinds 2 to 7 give any
    // size from 0 up to and including the bound. Kinds 8 and 9 are replaced below.
    std::uint32_t incl = kind < 2 ? rng() % 14 : rng() % ((largest ? largest : snap_len) + 1);
    std::uint32_t orig = incl;
    bool error = false;
    if (kind == 8) {  // incl_len > orig_len
      // With a snap length of 200 or more, 20 to 119 bytes stay within it, so `orig_len` is the
      // one rule broken.
      incl = 20 + rng() % 100;
      orig = incl - 1;
      error = true;
    } else if (kind == 9) {  // incl_len > snap_len
      // For a snap length of 200 this gives 201 to 250. `orig` equals `incl`, so the other length
      // check passes.
      incl = snap_len + 1 + rng() % 50;
      orig = incl;
      error = true;
    }
    // Refused records carry their full data too, so the next header stands where `incl_len` says
    // it does.
    Bytes frame(incl);
    for (auto& x : frame) x = static_cast<std::uint8_t>(rng());
    // Not IPv4: the whole frame is the payload.
    if (incl >= 14) {
      // Random bytes here could otherwise form the type of an IPv4 or VLAN frame, whose payload
      // would not be the whole frame.
      frame[12] = 0x88;
      frame[13] = 0xB5;
    }
    const std::uint32_t sec = 1000 + static_cast<std::uint32_t>(r);
    const std::uint32_t usec = rng() % 1000000;
    c.offsets.push_back(b.size());
    pcap_test::put_le32(b, sec);
    pcap_test::put_le32(b, usec);
    pcap_test::put_le32(b, incl);
    pcap_test::put_le32(b, orig);
    pcap_test::append(b, frame);
    c.items.push_back({error, std::int64_t{sec} * 1000000 + usec, error ? Bytes{} : frame});
  }
  if (cut_last && !c.items.empty()) {
    // Cut inside the last record's header or data.
    const std::uint64_t last = c.offsets.back();
    // The cut lies between last + 1 and the size less one, so at least one byte of the record
    // stays and at least one is lost. A record has at least its 16-byte header, so the divisor is
    // 15 or more.
    const std::uint64_t cut = last + 1 + rng() % (b.size() - last - 1);
    if (cut < b.size()) {
      // A record cut short ends the stream without an error, whatever its header says.
      b.resize(cut);
      c.items.pop_back();
      c.offsets.pop_back();
    }
  }
  return c;
}

// Runs the reader to the end as the file source does: polls, fills, and
// read-aheads started whenever wanted and completed at a random later point.
std::vector<Expected> drain(PcapReader& reader, bool read_ahead, std::mt19937& rng, std::size_t limit) {
  std::vector<Expected> out;
  // `busy` is set from begin to finish, and `read` tells whether the read itself has run in
  // between. Each finish must come after that read.
  bool busy = false;
  bool read = false;
  // The step limit turns a reader that makes no progress into a mismatch of items instead of a
  // hang. A pending result matches no branch below and simply leads to the next poll.
  for (std::size_t guard = 0; guard < 1000000 && out.size() < limit; ++guard) {
    if (read_ahead && !busy && reader.read_ahead_wanted()) {
      reader.begin_read_ahead();
      busy = true;
      read = false;
    }
    // Runs with a chance of one in three per step, so several polls may fall between the begin and
    // the read.
    if (busy && !read && rng() % 3 == 0) {
      reader.read_ahead();
      read = true;
    }
    auto item = reader.poll();
    if (auto* p = std::get_if<Packet>(&item)) {
      auto payload = p->payload();
      out.push_back({false, p->timestamp(), Bytes(payload.begin(), payload.end())});
    } else if (std::holds_alternative<FileReaderError>(item)) {
      out.push_back({true, 0, {}});
    } else if (std::holds_alternative<ReaderEnd>(item)) {
      // The end can arrive with a read-ahead still open. It is closed here because `busy` is
      // local, and the next call would not know of it after a rewind.
      if (busy) {
        if (!read) reader.read_ahead();
        (void)reader.finish_read_ahead();
        busy = false;
      }
      return out;
    } else if (std::holds_alternative<ReaderNeedsFill>(item)) {
      // An open read-ahead takes the place of the fill: its bytes are the ones the reader is
      // waiting for. `fill` is called just when none is open.
      if (busy) {
        if (!read) reader.read_ahead();
        EXPECT_TRUE(reader.finish_read_ahead().ok());
        busy = false;
      } else {
        EXPECT_TRUE(reader.fill().ok());
      }
    }
  }
  // Reached when `limit` stops the loop in mid-stream; the caller then seeks, so nothing may stay
  // open.
  if (busy) {
    if (!read) reader.read_ahead();
    (void)reader.finish_read_ahead();
  }
  return out;
}

// `got` must match `want` from index `from` to its end. The ASSERT macros leave only this
// function, so the calling test goes on to its next case.
void expect_items(const std::vector<Expected>& got, const std::vector<Expected>& want, std::size_t from,
                  const std::string& where) {
  ASSERT_EQ(got.size(), want.size() - from) << where;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Expected& w = want[from + i];
    ASSERT_EQ(got[i].error, w.error) << where << " item " << i;
    if (w.error) continue;
    ASSERT_EQ(got[i].timestamp, w.timestamp) << where << " item " << i;
    ASSERT_EQ(got[i].payload, w.payload) << where << " item " << i;
  }
}

TEST(ReaderStream, EveryBufferSizeGivesTheRecordsInOrder) {
  // The standard fixes the output of mt19937 for a given seed, so a failure repeats with the same
  // captures.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const Capture c = make_capture(rng, 200, 1 + rng() % 30, round % 2 == 1);
    // Sizes below 16 split every record header over several fills, 15 to 17 sit around the header
    // size, and the largest holds a whole capture.
    for (std::size_t buffer : {1u, 2u, 3u, 7u, 15u, 16u, 17u, 31u, 33u, 64u, 100u, 301u, 1000u, 100000u}) {
      for (bool ahead : {false, true}) {
        auto opened = PcapReader::from_source(std::make_unique<MemorySource>(c.bytes), PcapReaderOptions{buffer, {}});
        ASSERT_TRUE(opened.ok());
        PcapReader reader = std::move(opened).value();
        if (ahead) reader.enable_read_ahead();
        const std::string where = "round " + std::to_string(round) + " buffer " + std::to_string(buffer) +
                                  (ahead ? " ahead" : "");
        expect_items(drain(reader, ahead, rng, 1u << 20), c.items, 0, where);
        // After the end, a rewind plays the capture again; a seek to a
        // record continues from that record.
        ASSERT_TRUE(reader.rewind().ok());
        expect_items(drain(reader, ahead, rng, 1u << 20), c.items, 0, where + " rewound");
        // Cutting a capture of one record leaves no offsets, and the modulo below would divide by
        // zero.
        if (c.offsets.empty()) continue;
        const std::size_t k = rng() % c.offsets.size();
        // Stops after a random number of items, from none to all, so the seek starts from many
        // states of the reader and not just from its end.
        ASSERT_TRUE(reader.rewind().ok());
        (void)drain(reader, ahead, rng, rng() % (c.items.size() + 1));
        ASSERT_TRUE(reader.seek(c.offsets[k]).ok());
        expect_items(drain(reader, ahead, rng, 1u << 20), c.items, k, where + " seek " + std::to_string(k));
      }
    }
  }
}

TEST(ReaderStream, LargeRecordsAcrossBufferFills) {
  std::mt19937 rng(11);
  for (int round = 0; round < 6; ++round) {
    // Ordinary records reach 262,144 bytes, below the snap length of 300,000, so in this capture
    // size alone never makes them errors.
    const Capture c = make_capture(rng, 300000, 1 + rng() % 12, round % 2 == 1, 262144);
    for (std::size_t buffer : {1000u, 65536u, 70000u, 300000u, 1u << 20}) {
      for (bool ahead : {false, true}) {
        auto opened = PcapReader::from_source(std::make_unique<MemorySource>(c.bytes), PcapReaderOptions{buffer, {}});
        ASSERT_TRUE(opened.ok());
        PcapReader reader = std::move(opened).value();
        if (ahead) reader.enable_read_ahead();
        expect_items(drain(reader, ahead, rng, 1u << 20), c.items, 0,
                     "large " + std::to_string(round) + " " + std::to_string(buffer));
      }
    }
  }
}

}  // namespace
}  // namespace orvane
