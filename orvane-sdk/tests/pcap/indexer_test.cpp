/*
 * Builds small captures in memory, lets PcapIndexer walk their record headers and checks the
 * resulting list of timestamp and byte offset pairs. Creating an indexer checks the file header
 * and picks up the first timestamp; build_index_inner then walks until an error ends it, and
 * find_offset answers seeks from the entries. run_index_job wraps the walk and yields an indexer
 * only if the walk counts as complete. Expected offsets follow from the pcap layout: 24 bytes of
 * file header, then 16 bytes of header before each record's data. Times are in microseconds.
 */
#include <gtest/gtest.h>

#include <limits>

#include "orvane/source/pcap/indexer.hpp"
#include "orvane/source/pcap/reader.hpp"
#include "pcap_support.hpp"

namespace orvane {
namespace {

using namespace pcap_test;
using Entries = std::vector<PcapIndexer::Entry>;

// Throws when the source is refused, so a test that expects a refusal calls from_source itself and
// looks at the error.
PcapIndexer index_bytes(const Bytes& bytes, std::size_t buffer = PcapIndexer::BUFFER_SIZE) {
  auto r = PcapIndexer::from_source(std::make_unique<MemorySource>(bytes), buffer);
  if (!r.ok()) throw std::runtime_error(report(r.error()));
  return std::move(r).value();
}

TEST(Indexer, IndexesEveryRecordHeader) {
  const Bytes f1 = pattern(50), f2 = pattern(60), f3 = pattern(70);
  const Bytes file = capture({{1, 0, f1}, {1, 100, f2}, {1, 200, f3}});
  PcapIndexer indexer = index_bytes(file);
  EXPECT_EQ(indexer.file_length(), file.size());
  EXPECT_EQ(indexer.first_timestamp(), 1'000'000);
  // Before the walk only the first timestamp is known. The last one is still 0, and the offset
  // still points at the first record although its time has been read.
  EXPECT_EQ(indexer.last_timestamp(), 0);
  EXPECT_EQ(indexer.offset(), 24u);
  // The walk has no success value: it returns the error that stopped it, and running out of bytes
  // is the normal one. is_complete() tells a finished walk from a broken one.
  const IoError end = indexer.build_index_inner();
  EXPECT_EQ(end.message(), "unexpected end of file");
  // The offsets are those of the record headers, not the data: 24, then 24 + 16 + 50 = 90, then 90
  // + 16 + 60 = 166.
  EXPECT_EQ(indexer.entries(), (Entries{{1'000'000, 24}, {1'000'100, 24 + 16 + 50}, {1'000'200, 24 + 16 + 50 + 16 + 60}}));
  EXPECT_EQ(indexer.last_timestamp(), 1'000'200);
  EXPECT_EQ(indexer.length(), 200);
  EXPECT_EQ(indexer.offset(), file.size());
  EXPECT_TRUE(indexer.is_complete());
}

TEST(Indexer, FirstRecordOfATimestampWins) {
  const Bytes file = capture({{5, 0, pattern(10)}, {5, 0, pattern(20)}, {6, 0, pattern(30)}, {5, 0, pattern(1)}});
  PcapIndexer indexer = index_bytes(file);
  (void)indexer.build_index_inner();
  // The records start at 24, 50, 86 and 132. Those at 50 and 132 repeat 5 s and are dropped;
  // keeping 50 instead of 24 would make a seek to 5 s skip the first record.
  EXPECT_EQ(indexer.entries(), (Entries{{5'000'000, 24}, {6'000'000, 24 + 26 + 36}}));
  EXPECT_EQ(indexer.last_timestamp(), 5'000'000) << "the last in file order";

  // A seek to the first timestamp replays every record that shares it.
  auto offset = indexer.find_offset(0);
  ASSERT_TRUE(offset.ok());
  PcapReader reader = std::move(PcapReader::from_source(std::make_unique<MemorySource>(file))).value();
  ASSERT_TRUE(reader.seek(offset.value()).ok());
  std::vector<std::size_t> sizes;
  while (auto r = reader.next()) sizes.push_back(r->value().payload().size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 20, 30, 1}));
}

TEST(Indexer, BackwardTimestampsAreAllIndexed) {
  const Bytes file = capture({{3, 0, pattern(1)}, {1, 0, pattern(1)}, {2, 0, pattern(1)}});
  PcapIndexer indexer = index_bytes(file);
  (void)indexer.build_index_inner();
  EXPECT_EQ(indexer.entries().size(), 3u);
  EXPECT_EQ(indexer.entries().begin()->first, 1'000'000);
  // Entries are sorted by time, but the first and last timestamps follow file order. The length is
  // their difference, 2 s - 3 s, and so can be negative.
  EXPECT_EQ(indexer.first_timestamp(), 3'000'000);
  EXPECT_EQ(indexer.last_timestamp(), 2'000'000);
  EXPECT_EQ(indexer.length(), -1'000'000);
}

TEST(Indexer, ShuffledRepeatedTimestampsKeepTheFirstRecordEach) {
  // Five times, four records each, out of order; more records than a sort
  // handles by insertion alone. Every record is 17 bytes.
  const std::uint32_t seconds[] = {14, 12, 14, 18, 10, 12, 16, 18, 14, 10, 16, 12, 18, 10, 14, 16, 12, 18, 10, 16};
  std::vector<Record> records;
  for (std::uint32_t s : seconds) records.push_back({s, 0, pattern(1)});
  PcapIndexer indexer = index_bytes(capture(records));
  (void)indexer.build_index_inner();
  // Offset of a record by its place in the file, counted from 0: the first record at 10 s is
  // number 4, so it starts at 24 + 17 * 4 = 92.
  const auto at = [](std::uint64_t record) { return 24 + 17 * record; };
  EXPECT_EQ(indexer.entries(),
            (Entries{{10'000'000, at(4)}, {12'000'000, at(1)}, {14'000'000, at(0)}, {16'000'000, at(6)}, {18'000'000, at(3)}}));
  // Twenty records shrink to five entries, and the room the duplicates took is given back as well.
  EXPECT_EQ(indexer.entries().capacity(), 5u);

  // Positions count from the first record, at 14 s.
  const struct {
    std::int64_t position;
    std::optional<std::uint64_t> offset;
  } cases[] = {
      {-5'000'000, std::nullopt},  // before the earliest time
      {-4'000'001, at(4)},         // window ends just past 10 s
      {-4'000'000, at(4)},
      {-3'000'000, std::nullopt},  // [11 s, 12 s) lies between entries
      {-2'000'001, at(1)},
      {0, at(0)},
      {1, std::nullopt},
      {2'000'000, at(6)},
      {4'000'000, at(3)},
      {4'000'001, std::nullopt},  // after the latest time
  };
  for (const auto& c : cases) {
    // A position p asks for the earliest entry in [first + p, first + p + 1 s). With the first
    // record at 14 s, -4'000'001 gives [9.999999, 10.999999), which holds the entry at 10 s.
    auto r = indexer.find_offset(c.position);
    ASSERT_EQ(r.ok(), c.offset.has_value()) << c.position;
    if (c.offset) EXPECT_EQ(r.value(), *c.offset) << c.position;
  }
}

TEST(Indexer, CutLastRecordIsIndexedAndComplete) {
  Bytes file = capture({{1, 0, pattern(100)}, {2, 0, pattern(100)}});
  // The file shrinks from 256 to 216 bytes. The second header, at 140, stays whole and only its
  // data is cut, so the record can still be indexed.
  file.erase(file.end() - 40, file.end());
  // One byte at a time, one byte more than a record header, and the normal size: the result must
  // not depend on where a buffer ends.
  for (std::size_t buffer : {std::size_t{1}, std::size_t{17}, PcapIndexer::BUFFER_SIZE}) {
    auto job = run_index_job(index_bytes(file, buffer));
    ASSERT_TRUE(job.has_value()) << buffer;
    EXPECT_EQ(job->entries(), (Entries{{1'000'000, 24}, {2'000'000, 140}})) << buffer;
    // The walk advances by the length in the header, not by the bytes present, so it ends at 256
    // in a file of 216 bytes.
    EXPECT_EQ(job->offset(), 140u + 116u);
  }
}

TEST(Indexer, RecordRunningFarPastTheEndStillCompletes) {
  const Bytes file = capture({{1, 0, pattern(10)}, {2, 0, pattern(5), 0xFFFFFFFFu, 0xFFFFFFFFu}});
  auto job = run_index_job(index_bytes(file, 8));
  ASSERT_TRUE(job.has_value());
  // Its length is refused by the reader, so it is not indexed either.
  EXPECT_EQ(job->entries(), (Entries{{1'000'000, 24}}));
  // The sum needs 64 bits: 66 + 0xFFFFFFFF would wrap to 65 in 32 bits and send the walk back into
  // the file.
  EXPECT_EQ(job->offset(), 24u + 26u + 16u + 0xFFFFFFFFull);
  EXPECT_EQ(job->length(), 0);
}

// A corrupt length makes the walk read a "header" out of a record's data: the
// index holds only what the reader replays, so the length stays a real one.
TEST(Indexer, RecordsTheReaderRefusesAreNotIndexed) {
  struct Case {
    const char* name;
    std::uint32_t incl_len;
    std::uint32_t orig_len;
    Entries entries;
    std::int64_t length;
  };
  const Bytes data(100, 0x02);  // 0x02020202 s: a time far from the capture's
  const Case cases[] = {
      // Refused, and so is the "header" that follows it inside its data.
      {"longer than its original", 20, 10, {{1'000'000, 24}}, 0},
      {"longer than the snap length", 70'000, 70'000, {{1'000'000, 24}}, 0},
      {"longer than any record", 300'000, 300'000, {{1'000'000, 24}}, 0},
      // Replayed (with no data); the next "header" comes from its data, and is refused.
      {"shorter than its data", 0, 100, {{1'000'000, 24}, {2'000'000, 24 + 116}}, 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The damaged record starts at 140. With incl_len 20 the next header is read at 140 + 16 + 20
    // = 176, inside the 0x02 bytes, where the length 0x02020202 exceeds the snap length of 65535.
    // The sound record at 3 s is never found, so no row expects it.
    const Bytes file = capture({{1, 0, data}, {2, 0, data, c.incl_len, c.orig_len}, {3, 0, pattern(20)}}, 65535);
    auto job = run_index_job(index_bytes(file));
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->entries(), c.entries);
    EXPECT_EQ(job->length(), c.length);
  }
}

TEST(Indexer, HeaderOnlyCaptureIsAnEmptyIndex) {
  // Trailing bytes too few for a 16-byte record header count as the end of the file, not as a
  // record or a failure.
  for (std::size_t extra : {0u, 3u, 7u}) {
    Bytes file = capture({});
    file.resize(file.size() + extra, 0xAB);
    auto job = run_index_job(index_bytes(file));
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->first_timestamp(), 0);
    EXPECT_TRUE(job->entries().empty());
    EXPECT_EQ(job->length(), 0);
    auto none = job->find_offset(0);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind(), FileReaderErrorKind::TimestampNotFound);
  }
}

TEST(Indexer, OpenFailures) {
  auto short_file = PcapIndexer::from_source(std::make_unique<MemorySource>(Bytes(10, 0)));
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(report(short_file.error()), "could not read data file: unexpected end of file");
  Bytes swapped = capture({});
  // Reversing the four bytes of the magic number makes the file look written in the other byte
  // order, which is refused on creation, before any walk.
  std::swap(swapped[0], swapped[3]);
  std::swap(swapped[1], swapped[2]);
  auto big_endian = PcapIndexer::from_source(std::make_unique<MemorySource>(swapped));
  ASSERT_FALSE(big_endian.ok());
  EXPECT_EQ(big_endian.error().kind(), FileReaderErrorKind::EndiannessNotSupported);
  TempDir dir;
  auto missing = PcapIndexer::open(dir.path() / "none.pcap");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), FileReaderErrorKind::OpenFileFailed);
}

TEST(Indexer, FindOffsetUsesAOneSecondWindow) {
  // Records at 10 s, 10.5 s, 11.2 s, then a gap to 14.9 s.
  const Bytes file = capture({{10, 0, pattern(1)}, {10, 500000, pattern(1)}, {11, 200000, pattern(1)}, {14, 900000, pattern(1)}});
  PcapIndexer indexer = index_bytes(file);
  (void)indexer.build_index_inner();
  // Offsets of the four records, 17 bytes apart: 16 of header and 1 of data.
  const std::uint64_t o[] = {24, 24 + 17, 24 + 34, 24 + 51};
  const struct {
    std::int64_t position;
    std::optional<std::uint64_t> offset;
  } cases[] = {
      {0, o[0]},
      {1, o[1]},
      {500000, o[1]},
      {500001, o[2]},
      {1'200'000, o[2]},
      {1'200'001, std::nullopt},  // the window [11.200001, 12.200001) is in the gap
      {3'000'000, std::nullopt},
      {3'900'001, o[3]},
      {4'900'000, o[3]},
      {4'900'001, std::nullopt},
      {-1'000'000, std::nullopt},
      {-1, o[0]},  // [9.999999, 10.999999) holds the first record
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {std::numeric_limits<std::int64_t>::max() - 10'000'000, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const auto& c : cases) {
    // The window includes its start and excludes its end. Position 500000 starts exactly at 10.5 s
    // and finds that record; 500001 starts just after it and finds 11.2 s. The extreme positions
    // check that adding the first timestamp and the window does not overflow.
    auto r = indexer.find_offset(c.position);
    if (c.offset) {
      ASSERT_TRUE(r.ok()) << c.position;
      EXPECT_EQ(r.value(), *c.offset) << c.position;
    } else {
      ASSERT_FALSE(r.ok()) << c.position;
      EXPECT_EQ(r.error().kind(), FileReaderErrorKind::TimestampNotFound) << c.position;
      EXPECT_EQ(report(r.error()), "could not find the specified timestamp");
    }
  }
}

TEST(Indexer, WindowNearTheTopOfTheRangeSaturates) {
  // ts_sec and ts_usec at their largest: about 4.29e15 microseconds.
  const Bytes file = capture({{0xFFFFFFFFu, 0xFFFFFFFFu, pattern(1)}});
  PcapIndexer indexer = index_bytes(file);
  (void)indexer.build_index_inner();
  const std::int64_t first = indexer.first_timestamp();
  // The microsecond field is added as it stands, even above 999,999, without being clamped or
  // rejected.
  EXPECT_EQ(first, 4294967295LL * 1000000 + 4294967295LL);
  EXPECT_TRUE(indexer.find_offset(0).ok());
  // Here the window starts exactly at the largest int64 and only its end would overflow; one more,
  // on the next line, and the start overflows too. Both must saturate and find nothing.
  EXPECT_FALSE(indexer.find_offset(std::numeric_limits<std::int64_t>::max() - first).ok());
  EXPECT_FALSE(indexer.find_offset(std::numeric_limits<std::int64_t>::max() - first + 1).ok());
}

TEST(Indexer, EveryBufferSizeGivesTheSameIndex) {
  std::vector<Record> records;
  // Three records share each second, but the microseconds i keep all timestamps distinct, so no
  // entry is lost as a duplicate.
  for (std::uint32_t i = 0; i < 40; ++i) records.push_back({i / 3, i, pattern(i * 37 % 3000)});
  records.push_back({99, 0, pattern(70000)});
  const Bytes file = capture(records);
  PcapIndexer reference = index_bytes(file);
  (void)reference.build_index_inner();
  // Sizes around the 16-byte record header make headers straddle refills, while the 70,000-byte
  // record is larger than any of these buffers can hold along with its header.
  for (std::size_t buffer : {1u, 2u, 15u, 16u, 17u, 100u, 4096u, 70000u}) {
    PcapIndexer indexer = index_bytes(file, buffer);
    (void)indexer.build_index_inner();
    EXPECT_EQ(indexer.entries(), reference.entries()) << buffer;
    EXPECT_EQ(indexer.offset(), file.size()) << buffer;
  }
}

// Fails every read once `limit` bytes have been read.
class BrokenSource final : public ByteSource {
 public:
  BrokenSource(Bytes bytes, std::uint64_t limit) : inner_(std::move(bytes)), limit_(limit) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    const std::uint64_t at = inner_.position();
    if (at >= limit_) return err(IoError(std::make_error_code(std::errc::io_error)));
    // A read that would cross the limit is cut short, so the bytes before it still arrive and the
    // next read fails. The check above keeps limit_ - at from wrapping below zero.
    return inner_.read(out.first(std::min<std::uint64_t>(out.size(), limit_ - at)));
  }
  Result<void, IoError> seek(std::uint64_t offset) override { return inner_.seek(offset); }
  Result<std::uint64_t, IoError> size() override { return inner_.size(); }

 private:
  MemorySource inner_;
  // A position in the source, not a count of bytes delivered.
  std::uint64_t limit_;
};

TEST(Indexer, WalkStoppedFarFromTheEndIsDiscarded) {
  std::vector<Record> records;
  // 200 records of 1,016 bytes make a file of 203,224 bytes, so a stop near 50,000 leaves over
  // 150,000 unread, well beyond the tolerance of 65,536.
  for (std::uint32_t i = 0; i < 200; ++i) records.push_back({i, 0, pattern(1000)});
  const Bytes file = capture(records);
  {
    auto r = PcapIndexer::from_source(std::make_unique<BrokenSource>(file, 50'000), 4096);
    ASSERT_TRUE(r.ok());
    PcapIndexer indexer = std::move(r).value();
    const IoError e = indexer.build_index_inner();
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::io_error));
    EXPECT_FALSE(indexer.is_complete());
  }
  {
    auto r = PcapIndexer::from_source(std::make_unique<BrokenSource>(file, 50'000), 4096);
    EXPECT_FALSE(run_index_job(std::move(r).value()).has_value());
  }
  {
    // Stopping near the end (within 65,536 bytes) still counts as complete.
    auto r = PcapIndexer::from_source(std::make_unique<BrokenSource>(file, file.size() - 60'000), 4096);
    auto job = run_index_job(std::move(r).value());
    ASSERT_TRUE(job.has_value());
    // Each record has its own second, so fewer than 200 entries shows that the accepted index
    // really lacks the records at the end.
    EXPECT_LT(job->entries().size(), 200u);
  }
}

TEST(Indexer, StopTokenEndsTheWalk) {
  std::vector<Record> records;
  for (std::uint32_t i = 0; i < 200; ++i) records.push_back({i, 0, pattern(1000)});
  std::stop_source stop;
  // Stopping before the walk starts makes the outcome certain: no entry is made, whatever the
  // timing.
  stop.request_stop();
  PcapIndexer indexer = index_bytes(capture(records));
  const IoError e = indexer.build_index_inner(stop.get_token());
  EXPECT_EQ(e.code(), std::make_error_code(std::errc::operation_canceled));
  EXPECT_TRUE(indexer.entries().empty());
  EXPECT_FALSE(run_index_job(index_bytes(capture(records)), stop.get_token()).has_value());
}

TEST(Indexer, OpensFilesOnDisk) {
  TempDir dir;
  const auto path = dir.write("a.pcap", capture({{7, 1, pattern(3)}}));
  auto r = PcapIndexer::open(path);
  ASSERT_TRUE(r.ok());
  auto job = run_index_job(std::move(r).value());
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->entries(), (Entries{{7'000'001, 24}}));
}

}  // namespace
}  // namespace orvane
