/*
 * Checks which packets, errors and end the capture reader reports for captures built in memory or
 * written to disk. Many tests build bytes with `capture`, open them with `open_bytes`, collect the
 * stream with `read_all` and compare it with items from `packet_item` and `error_item`. Changing
 * the buffer size moves the refill points through headers and data, and the stream must stay the
 * same. Tests that poll must call `fill` when asked; `read_all_ahead` adds reading ahead, always
 * in the order begin, read, finish. Small sources wrapped around a `MemorySource` add read
 * failures and partial reads.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <thread>

#include "orvane/source/pcap/reader.hpp"
#include "pcap_support.hpp"

namespace orvane {
namespace {

using namespace pcap_test;

// One item of the stream, in a comparable form.
struct Item {
  // Equality compares every field, so an error leaves the packet fields at their defaults and a
  // packet leaves `error` empty.
  bool ok = false;
  std::int64_t timestamp = 0;
  std::uint64_t source_id = 0;
  Bytes payload;
  std::string error;
  bool operator==(const Item&) const = default;
};

// Lets a failed comparison print readable items. Payloads show as a length, since they can be
// hundreds of kilobytes, and the stream goes back to decimal before that length.
std::ostream& operator<<(std::ostream& os, const Item& i) {
  if (!i.ok) return os << "error " << i.error;
  return os << i.timestamp << " " << std::hex << i.source_id << std::dec << " len " << i.payload.size();
}

// Copies the payload out, so the item does not depend on the packet's lifetime.
Item item_of(const Result<Packet, FileReaderError>& r) {
  Item i;
  if (!r.ok()) {
    i.error = report(r.error());
    return i;
  }
  i.ok = true;
  i.timestamp = r.value().timestamp();
  i.source_id = r.value().source_id();
  i.payload.assign(r.value().payload().begin(), r.value().payload().end());
  return i;
}

// An error is collected like a packet and does not stop the loop; an empty result from `next`
// does. The limit ends a stream that would otherwise never finish.
std::vector<Item> read_all(PcapReader& reader, std::size_t limit = 100000) {
  std::vector<Item> items;
  while (auto r = reader.next()) {
    items.push_back(item_of(*r));
    if (items.size() > limit) break;
  }
  return items;
}

// For captures whose file header should be accepted. A refusal throws, which fails the test with
// the report as its text.
PcapReader open_bytes(const Bytes& bytes, std::size_t buffer_size = std::size_t{1} << 20) {
  PcapReaderOptions options;
  options.buffer_size = buffer_size;
  auto r = PcapReader::from_source(std::make_unique<MemorySource>(bytes), options);
  if (!r.ok()) throw std::runtime_error(report(r.error()));
  return std::move(r).value();
}

Item packet_item(std::int64_t ts, const Bytes& payload, std::uint64_t id = 0x000000FFC0A8010Aull) {
  return Item{true, ts, id, payload, {}};
}
Item error_item(const std::string& text) { return Item{false, 0, 0, {}, text}; }

TEST(Reader, YieldsOnePacketPerFrameInFileOrder) {
  const Bytes file = capture({{1, 0, udp_frame(pattern(10, 1))},
                              {1, 100, udp_frame(pattern(20, 2))},
                              {1, 200, udp_frame(pattern(30, 3))}});
  PcapReader reader = open_bytes(file);
  // The first timestamp is known before any packet is taken, while the current one stays 0 until a
  // record is read. One second is 1,000,000 units.
  EXPECT_EQ(reader.first_timestamp(), 1'000'000);
  EXPECT_EQ(reader.current_timestamp(), 0);
  EXPECT_EQ(read_all(reader), (std::vector<Item>{packet_item(1'000'000, pattern(10, 1)),
                                                 packet_item(1'000'100, pattern(20, 2)),
                                                 packet_item(1'000'200, pattern(30, 3))}));
  EXPECT_EQ(reader.current_timestamp(), 1'000'200);
  EXPECT_FALSE(reader.next().has_value()) << "the end repeats until a rewind";
}

TEST(Reader, TimestampUsesBothFieldsInSixtyFourBits) {
  // The largest seconds value times 1,000,000 needs more than 32 bits, so arithmetic in the width
  // of the fields would wrap.
  const Bytes file = capture({{0xFFFFFFFFu, 999999, udp_frame({})}});
  PcapReader reader = open_bytes(file);
  EXPECT_EQ(reader.first_timestamp(), 4294967295LL * 1000000 + 999999);
  auto items = read_all(reader);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].timestamp, 4294967295LL * 1000000 + 999999);
}

TEST(Reader, LengthChecksRefuseTheRecordAndGoOn) {
  // The snap length is 1000. Each refused record carries all the bytes its `incl_len` states, so
  // the reader can step over it and the next record must still come out right.
  const Bytes file = capture(
      {
          {1, 0, pattern(100), 100, 60},
          {2, 0, udp_frame(pattern(5))},
          {3, 0, pattern(1500), 1500, 1500},
          {4, 0, pattern(1000), 1000, 1000},
          {5, 0, udp_frame(pattern(6))},
          {6, 0, pattern(1500), 1500, 60},
      },
      1000);
  PcapReader reader = open_bytes(file);
  auto items = read_all(reader);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0], error_item("invalid field value: incl_len > orig_len"));
  EXPECT_EQ(items[1], packet_item(2'000'000, pattern(5)));
  EXPECT_EQ(items[2], error_item("invalid field value: incl_len > snap_len"));
  EXPECT_TRUE(items[3].ok) << "incl_len equal to snap_len is accepted";
  // Bytes 12 and 13 of this pattern are 0x54 and 0x5B, which is not the IPv4 type, so the whole
  // frame is the payload.
  EXPECT_EQ(items[3].payload, pattern(1000));
  EXPECT_EQ(items[4], packet_item(5'000'000, pattern(6)));
  // This record breaks both rules, 1500 > 60 and 1500 > 1000, so the message shows which check
  // comes first.
  EXPECT_EQ(items[5], error_item("invalid field value: incl_len > orig_len")) << "orig_len is checked first";
}

TEST(Reader, ShortOrForeignHeadersAreRefusedAtOpen) {
  // The builder writes the magic as D4 C3 B2 A1; putting the bytes in the opposite order makes it
  // a big-endian file.
  Bytes big_endian = capture({});
  big_endian[0] = 0xA1;
  big_endian[1] = 0xB2;
  big_endian[2] = 0xC3;
  big_endian[3] = 0xD4;
  const Bytes nanosecond = capture({}, 65535, 0xA1B23C4D);
  const Bytes header_only = capture({});
  // At 28 bytes this is longer than the 24-byte file header, so it is refused for its magic and
  // not for being short.
  const Bytes pcapng = {0x0A, 0x0D, 0x0D, 0x0A, 0x1C, 0, 0, 0, 0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1C, 0, 0, 0};
  const struct {
    const char* what;
    Bytes bytes;
    FileReaderErrorKind kind;
    const char* report;
  } cases[] = {
      {"empty file", {}, FileReaderErrorKind::IoError, "could not read data file: unexpected end of file"},
      {"23 bytes", Bytes(header_only.begin(), header_only.begin() + 23), FileReaderErrorKind::IoError,
       "could not read data file: unexpected end of file"},
      {"big-endian", big_endian, FileReaderErrorKind::EndiannessNotSupported, "endianness is not supported"},
      {"nanosecond", nanosecond, FileReaderErrorKind::EndiannessNotSupported, "endianness is not supported"},
      {"pcapng", pcapng, FileReaderErrorKind::EndiannessNotSupported, "endianness is not supported"},
  };
  for (const auto& c : cases) {
    auto r = PcapReader::from_source(std::make_unique<MemorySource>(c.bytes));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(report(r.error()), c.report) << c.what;
  }
}

TEST(Reader, MissingFileNamesThePath) {
  TempDir dir;
  const auto path = dir.path() / "absent.pcap";
  auto r = PcapReader::open(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), FileReaderErrorKind::OpenFileFailed);
  // The system's own text for the error is used, so the test does not depend on the wording of one
  // platform.
  EXPECT_EQ(report(r.error()),
            "could not open data file " + path.string() + ": " +
                IoError(std::make_error_code(std::errc::no_such_file_or_directory)).message());
}

// POSIX lets a directory be opened for reading, yet the reader must report a failed open here and
// not a later read error.
TEST(Reader, DirectoryIsNotACapture) {
  TempDir dir;
  auto r = PcapReader::open(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), FileReaderErrorKind::OpenFileFailed);
}

TEST(Reader, HeaderOnlyCaptureIsEmpty) {
  // Zero, one and seven bytes are all less than a 16-byte record header, so there is no record to
  // report.
  for (std::size_t extra : {0u, 1u, 7u}) {
    Bytes file = capture({});
    file.resize(file.size() + extra, 0x55);
    PcapReader reader = open_bytes(file);
    EXPECT_EQ(reader.first_timestamp(), 0) << extra;
    EXPECT_FALSE(reader.next().has_value()) << extra;
  }
}

TEST(Reader, TruncatedLastRecordEndsTheStreamQuietly) {
  const Bytes whole = capture({{1, 0, udp_frame(pattern(10))}, {2, 0, udp_frame(pattern(50))}});
  // The first frame is 14 + 20 + 8 + 10 = 52 bytes, so the second record starts at 92. The cuts
  // fall inside its header, right after its header, inside its data, and one byte before its end.
  const std::size_t second = 24 + 16 + udp_frame(pattern(10)).size();
  for (std::size_t cut : {second + 3, second + 16, second + 30, whole.size() - 1}) {
    // The same cut is met in different states: with 7 bytes even a header needs several fills,
    // while the largest buffer holds the whole file.
    for (std::size_t buffer : {std::size_t{7}, std::size_t{64}, std::size_t{1} << 20}) {
      PcapReader reader = open_bytes(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)), buffer);
      EXPECT_EQ(read_all(reader), (std::vector<Item>{packet_item(1'000'000, pattern(10))}))
          << "cut " << cut << " buffer " << buffer;
    }
  }
}

// A mixed capture: packets of many sizes, fragments, refused and over-long
// records, under a snap length that bounds nothing. Every buffer size must
// give the same stream.
Bytes mixed_capture() {
  std::vector<Record> records;
  std::uint32_t t = 0;
  // `t` rises by one for each record, so every record has its own timestamp and a swapped or lost
  // one shows.
  for (std::size_t n : {0u, 1u, 5u, 17u, 100u, 1472u, 3000u}) records.push_back({10, t++, udp_frame(pattern(n))});
  records.push_back({10, t++, pattern(3)});
  for (const Bytes& f : fragments(pattern(4000, 9), 1480)) records.push_back({10, t++, f});
  records.push_back({10, t++, pattern(100), 100, 60});
  records.push_back({10, t++, pattern(70000)});   // longer than the split-record buffer at first
  records.push_back({10, t++, pattern(262145)});  // longer than any record tcpdump writes
  // The 42 bytes taken off are the Ethernet, IPv4 and UDP headers, which makes the frame exactly
  // 65,000 bytes.
  records.push_back({10, t++, udp_frame(pattern(65000 - 42))});
  // The last fragment comes first here, so joining them must not depend on their order in the
  // file.
  auto reversed = fragments(pattern(2500, 4), 1000);
  for (auto it = reversed.rbegin(); it != reversed.rend(); ++it) records.push_back({10, t++, *it});
  // A record without data still counts as an item.
  records.push_back({10, t++, {}});
  records.push_back({10, t++, udp_frame(pattern(9))});
  return capture(records, 0xFFFFFFFF);
}

TEST(Reader, EveryBufferSizeGivesTheSameStream) {
  const Bytes file = mixed_capture();
  PcapReader reference_reader = open_bytes(file);
  const std::vector<Item> reference = read_all(reference_reader);
  // The 20 records give 16 items, because two groups of three fragments each join into one packet.
  ASSERT_EQ(reference.size(), 16u);
  EXPECT_EQ(reference[9], error_item("invalid field value: incl_len > orig_len"));
  // The frame is not IPv4, so the address part of its identifier is zero.
  EXPECT_EQ(reference[10], packet_item(10'000'012, pattern(70000), 0xFF00000000ull));
  EXPECT_EQ(reference[11], error_item("invalid record size"));
  EXPECT_EQ(reference[12].payload.size(), 65000u - 42u);
  std::set<std::size_t> sizes;
  // Each size from 1 to 80 puts the refill points at other places within the 16-byte record header
  // and the 42 bytes of packet headers. The sizes added below go further, among them both sides of
  // 65,536.
  for (std::size_t s = 1; s <= 80; ++s) sizes.insert(s);
  for (std::size_t s : {127u, 1000u, 1499u, 4096u, 65535u, 65536u, 65537u, 70001u}) sizes.insert(s);
  for (std::size_t s : sizes) {
    PcapReader reader = open_bytes(file, s);
    ASSERT_EQ(read_all(reader), reference) << "buffer " << s;
  }
}

// A memory source whose every third read fails, whichever thread reads.
class EveryThirdReadFails final : public ByteSource {
 public:
  explicit EveryThirdReadFails(Bytes bytes) : inner_(std::move(bytes)) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    // Counting from zero, reads 1, 4, 7 and so on fail. A failing read never reaches `inner_`, so
    // the position does not move and a repeat gets the same bytes.
    if (reads_++ % 3 == 1) return err(IoError(std::make_error_code(std::errc::io_error)));
    return inner_.read(out);
  }
  Result<void, IoError> seek(std::uint64_t offset) override { return inner_.seek(offset); }
  Result<std::uint64_t, IoError> size() override { return inner_.size(); }

 private:
  MemorySource inner_;
  int reads_ = 0;  // reads never overlap: a read-ahead is joined before the next read
};

struct AheadRun {
  std::vector<Item> items;
  int fills = 0;
  // Counts failed fills and failed read-aheads together.
  int failed_reads = 0;
};

// Reads the whole stream as a file source does: the other half is read ahead
// (on another thread when `threaded`) whenever the reader wants it while the
// polls go on, and a fill runs only when the reader asks for one.
// With `if_ready`, a half whose bytes can be read without waiting is read at
// once, on the decoding thread, as the file source does.
AheadRun read_all_ahead(PcapReader& reader, bool threaded, bool if_ready = false) {
  AheadRun run;
  reader.enable_read_ahead();
  std::thread job;
  bool running = false;
  // The join must come first: `finish_read_ahead` may not run while the other thread is still
  // inside `read_ahead`. Without a thread there is nothing to join and just the finish remains.
  auto settle = [&] {
    if (job.joinable()) job.join();
    running = false;
    if (!reader.finish_read_ahead().ok()) ++run.failed_reads;
  };
  // Bounds the loop so that a reader which never ends gives a short result instead of a hang.
  for (int steps = 0; steps < 1'000'000; ++steps) {
    // The order of the tests matters: `read_ahead_if_ready` is tried only when the reader wants a
    // half and the caller asked for it. When it succeeds the half is already read, so no job is
    // started.
    if (!running && reader.read_ahead_wanted() && !(if_ready && reader.read_ahead_if_ready())) {
      reader.begin_read_ahead();
      running = true;
      // From here until `settle`, the thread reads while this one goes on polling the same reader.
      if (threaded) job = std::thread([&reader] { reader.read_ahead(); });
      else reader.read_ahead();
    }
    ReaderPoll step = reader.poll();
    if (auto* packet = std::get_if<Packet>(&step)) {
      run.items.push_back(item_of(Result<Packet, FileReaderError>(std::move(*packet))));
    } else if (auto* error = std::get_if<FileReaderError>(&step)) {
      run.items.push_back(error_item(report(*error)));
    } else if (std::holds_alternative<ReaderEnd>(step)) {
      break;
    } else if (std::holds_alternative<ReaderNeedsFill>(step)) {
      // Waits for the running half and polls again instead of filling. If that read failed, it is
      // just counted, and the reader will ask for bytes again.
      if (running) {
        settle();
        continue;
      }
      ++run.fills;
      // A failed fill is counted and not treated as the end; the next poll asks once more.
      if (!reader.fill().ok()) ++run.failed_reads;
    }
  }
  // The end can be reached with a job still running. Destroying a joinable thread would terminate
  // the program, and the reader must outlive the job.
  if (running) settle();
  return run;
}

TEST(Reader, ReadAheadGivesTheSameStream) {
  const Bytes file = mixed_capture();
  // The reference is read without reading ahead, so the comparison isolates what that adds.
  PcapReader reference_reader = open_bytes(file);
  const std::vector<Item> reference = read_all(reference_reader);
  const struct {
    std::size_t buffer;
    // Both small and large sizes are covered; the last one is larger than the whole capture of
    // about 409,000 bytes.
    bool threaded;
  } cases[] = {{2, false}, {31, false}, {127, false}, {1000, true}, {4096, true}, {70001, true}, {1 << 20, true}};
  for (const auto& c : cases) {
    PcapReader reader = open_bytes(file, c.buffer);
    EXPECT_EQ(read_all_ahead(reader, c.threaded).items, reference) << "buffer " << c.buffer;
  }
}

TEST(Reader, WithReadAheadOnlyTheFirstReadAndTheEndAreFills) {
  std::vector<Record> records;
  // Each record takes 16 + 42 + 1000 = 1058 bytes, 317,400 for all 300, so even the larger buffer
  // has to be refilled several times.
  for (std::uint32_t i = 0; i < 300; ++i) records.push_back({1, i, udp_frame(pattern(1000, static_cast<std::uint8_t>(i)))});
  const Bytes file = capture(records);
  for (std::size_t buffer : {std::size_t{4096}, std::size_t{65536}}) {
    PcapReader reader = open_bytes(file, buffer);
    const AheadRun run = read_all_ahead(reader, true);
    ASSERT_EQ(run.items.size(), 300u);
    // The seed is the index cut to eight bits: 299 - 256 = 43.
    EXPECT_EQ(run.items[299], packet_item(1'000'299, pattern(1000, 43)));
    // Every later half was read while the one before it was being decoded;
    // the read that finds the end is a fill again.
    EXPECT_EQ(run.fills, 2) << "buffer " << buffer;
  }
}

TEST(Reader, AFailedReadAheadKeepsNothingAndTheFillReadsAgain) {
  const Bytes file = mixed_capture();
  PcapReader reference_reader = open_bytes(file);
  const std::vector<Item> reference = read_all(reference_reader);
  PcapReaderOptions options;
  options.buffer_size = 4096;
  auto opened = PcapReader::from_source(std::make_unique<EveryThirdReadFails>(file), options);
  ASSERT_TRUE(opened.ok());
  const AheadRun run = read_all_ahead(*opened, true);
  EXPECT_EQ(run.items, reference);
  // The capture is about 100 times the buffer size, so many reads are needed. The bound merely
  // proves that failures were met often, not once by chance.
  EXPECT_GT(run.failed_reads, 10);
}

// A memory source that reads without waiting only now and then, and then
// only part of what was asked for, as a partly cached file does.
class SometimesReady final : public ByteSource {
 public:
  explicit SometimesReady(Bytes bytes) : inner_(std::move(bytes)) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override { return inner_.read(out); }
  Result<void, IoError> seek(std::uint64_t offset) override { return inner_.seek(offset); }
  Result<std::uint64_t, IoError> size() override { return inner_.size(); }
  std::optional<std::size_t> read_if_ready(std::span<std::uint8_t> out) override {
    // Calls 0, 3, 6 and so on answer that nothing is ready, which sends the reader back to its
    // ordinary way of reading ahead.
    if (asked_++ % 3 == 0) return std::nullopt;
    // Gives about a third of what was asked for. The minimum of one matters for small buffers: 2 /
    // 3 is 0, and a count of zero would look like the end of the data. `out` must hold at least
    // one byte.
    auto n = inner_.read(out.first(std::max<std::size_t>(out.size() / 3, 1)));
    // An error counts as not ready, so it is left to an ordinary read to report.
    if (!n.ok()) return std::nullopt;
    ++answered_;
    return n.value();
  }
  int answered() const { return answered_; }

 private:
  MemorySource inner_;
  int asked_ = 0;
  int answered_ = 0;
};

TEST(Reader, HalvesReadWithoutWaitingGiveTheSameStream) {
  const Bytes file = mixed_capture();
  PcapReader reference_reader = open_bytes(file);
  const std::vector<Item> reference = read_all(reference_reader);
  for (std::size_t buffer : {std::size_t{2}, std::size_t{127}, std::size_t{4096}, std::size_t{70001}}) {
    PcapReaderOptions options;
    options.buffer_size = buffer;
    auto source = std::make_unique<SometimesReady>(file);
    // Taken before the move. Ownership passes on but the object keeps its address, so the
    // reference holds as long as the reader inside `opened` does.
    const SometimesReady& ready = *source;
    auto opened = PcapReader::from_source(std::move(source), options);
    ASSERT_TRUE(opened.ok());
    const AheadRun run = read_all_ahead(*opened, true, true);
    EXPECT_EQ(run.items, reference) << "buffer " << buffer;
    // Without this check the test would also pass if the reader never used `read_if_ready`.
    EXPECT_GT(ready.answered(), 0) << "buffer " << buffer;
  }
}

TEST(Reader, SeekDropsTheHalfReadAhead) {
  const Bytes file = capture({{1, 0, udp_frame(pattern(300, 1))},
                              {2, 0, udp_frame(pattern(300, 2))},
                              {3, 0, udp_frame(pattern(300, 3))}});
  // Each record is 16 + 342 = 358 bytes, 1074 for the three, so a buffer of 1000 leaves something
  // to read ahead after the first fill.
  PcapReader reader = open_bytes(file, 1000);
  reader.enable_read_ahead();
  EXPECT_TRUE(std::holds_alternative<ReaderNeedsFill>(reader.poll()));
  ASSERT_TRUE(reader.fill().ok());
  EXPECT_TRUE(std::holds_alternative<Packet>(reader.poll()));
  ASSERT_TRUE(reader.read_ahead_wanted());
  reader.begin_read_ahead();
  reader.read_ahead();
  ASSERT_TRUE(reader.finish_read_ahead().ok());
  EXPECT_FALSE(reader.read_ahead_wanted()) << "one half ahead at most";
  // The half read ahead holds bytes from later in the file. If it survived the rewind, it would be
  // joined to the wrong place, and the full list below would not match.
  ASSERT_TRUE(reader.rewind().ok());
  EXPECT_EQ(read_all(reader), (std::vector<Item>{packet_item(1'000'000, pattern(300, 1)),
                                                 packet_item(2'000'000, pattern(300, 2)),
                                                 packet_item(3'000'000, pattern(300, 3))}));
}

TEST(Reader, RecordHeaderAcrossTheMebibyteBoundary) {
  // The second record's header starts 8 bytes before the end of the first 1 MiB read.
  const std::size_t mib = std::size_t{1} << 20;
  // The record is 16 + 1,048,552 = 1,048,568 bytes long, which is 8 less than 1 MiB. The next
  // header is therefore split evenly between two reads.
  const std::size_t first_frame = mib - 8 - 16;  // relative to the first record at offset 24
  std::vector<Record> records = {{1, 0, pattern(first_frame)}, {2, 0, udp_frame(pattern(77))}};
  records[0].orig_len = static_cast<std::uint32_t>(first_frame);
  // The largest possible snap length keeps that check out of the way, so the record is refused for
  // its size alone.
  const Bytes file = capture(records, 0xFFFFFFFF);
  PcapReader reader = open_bytes(file);
  auto items = read_all(reader);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], error_item("invalid record size")) << "the first record is over-long and skipped";
  EXPECT_EQ(items[1], packet_item(2'000'000, pattern(77)));

  // And with records that fit: sixteen of 65,528 bytes and one of 120 put the
  // next header 8 bytes before the end of the first read.
  std::vector<Record> fit;
  for (std::uint32_t i = 0; i < 16; ++i) fit.push_back({i, 0, udp_frame(pattern(65512 - 42, static_cast<std::uint8_t>(i)))});
  // The sum is 16 × 65,528 + 120 = 1,048,568, the same position as above, this time reached
  // through records that are accepted.
  fit.push_back({16, 0, udp_frame(pattern(104 - 42))});
  fit.push_back({17, 0, udp_frame(pattern(77))});
  fit.push_back({18, 0, udp_frame(pattern(5))});
  PcapReader reader2 = open_bytes(capture(fit));
  auto all = read_all(reader2);
  ASSERT_EQ(all.size(), 19u);
  for (std::uint32_t i = 0; i < 16; ++i)
    ASSERT_EQ(all[i], packet_item(std::int64_t{i} * 1000000, pattern(65512 - 42, static_cast<std::uint8_t>(i))));
  EXPECT_EQ(all[17], packet_item(17'000'000, pattern(77)));
  EXPECT_EQ(all[18], packet_item(18'000'000, pattern(5)));
}

TEST(Reader, HugeInclLenNeverOverrunsMemory) {
  // The values near the top would wrap if the 16-byte header were added in 32 bits: 0xFFFFFFF0 +
  // 16 is 0. 262,145 is one more than the longest accepted record, and 1 << 31 is negative as a
  // signed number.
  for (std::uint32_t incl : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFF8u, 262145u, 1u << 31}) {
    for (std::size_t buffer : {std::size_t{3}, std::size_t{20}, std::size_t{1} << 20}) {
      // Just 64 bytes follow the second header, far fewer than any of the stated lengths.
      std::vector<Record> records = {{1, 0, udp_frame(pattern(4))}, {2, 0, pattern(64), incl, incl}};
      PcapReader reader = open_bytes(capture(records, 0xFFFFFFFF), buffer);
      // A length that reaches past the end of the file makes a record the
      // file cuts short: the stream ends there, without an error.
      EXPECT_EQ(read_all(reader), (std::vector<Item>{packet_item(1'000'000, pattern(4))}))
          << incl << " buffer " << buffer;
    }
  }
}

TEST(Reader, LargeRecordsAreReadWhereverTheyLie) {
  // Loopback frames reach 65,549 bytes (the largest UDP datagram) and tcpdump
  // writes records up to 262,144 bytes; only longer ones are refused.
  const std::uint64_t no_address = 0xFF00000000ull;
  const struct Case {
    const char* what;
    Bytes frame;
    std::uint32_t snap_len;
    Item want;  // timestamp 5 s
  } cases[] = {
      {"65,520 bytes", pattern(65520), 262144, packet_item(5'000'000, pattern(65520), no_address)},
      {"65,521 bytes", pattern(65521, 1), 262144, packet_item(5'000'000, pattern(65521, 1), no_address)},
      {"largest UDP datagram", udp_frame(pattern(65507, 2)), 65549, packet_item(5'000'000, pattern(65507, 2))},
      {"131,073 bytes", pattern(131073, 3), 262144, packet_item(5'000'000, pattern(131073, 3), no_address)},
      {"262,144 bytes", pattern(262144, 4), 262144, packet_item(5'000'000, pattern(262144, 4), no_address)},
      {"262,145 bytes", pattern(262145, 5), 0xFFFFFFFF, error_item("invalid record size")},
      {"beyond snap_len", pattern(65550, 6), 65549, error_item("invalid field value: incl_len > snap_len")},
  };
  const Bytes before = udp_frame(pattern(300, 7));
  const Bytes after = udp_frame(pattern(9, 8));
  for (const Case& c : cases) {
    // The large record comes once at the very start of the reads and once behind a smaller record,
    // so it begins at different places in the buffer.
    for (bool first : {true, false}) {
      std::vector<Record> records;
      std::vector<Item> want;
      if (!first) {
        records.push_back({4, 0, before});
        want.push_back(packet_item(4'000'000, pattern(300, 7)));
      }
      records.push_back({5, 0, c.frame});
      want.push_back(c.want);
      // A small packet follows so that the test also proves where the reader stands after the
      // large record, whether it was accepted or refused.
      records.push_back({6, 0, after});
      want.push_back(packet_item(6'000'000, pattern(9, 8)));
      const Bytes file = capture(records, c.snap_len);
      // Reads start at the first record; `at` is the large record's place in them.
      const std::size_t at = first ? 0 : 16 + before.size();
      const std::size_t size = 16 + c.frame.size();
      // The sizes place the end of the first read: at + 8 halves the 16-byte header, at + 17
      // leaves one data byte behind it, and at + size - 1 leaves just the last byte for the next
      // read. With a 342-byte frame in front, `at` is 358.
      const struct {
        const char* where;
        std::size_t buffer;
      } buffers[] = {
          {"wholly in the buffer", std::size_t{1} << 20},
          {"header across a refill", at + 8},
          {"data across a refill", at + 16 + 1},
          {"last byte across a refill", at + size - 1},
          {"over many refills", 4099},
      };
      for (const auto& b : buffers) {
        PcapReader reader = open_bytes(file, b.buffer);
        EXPECT_EQ(read_all(reader), want) << c.what << (first ? " first, " : " in the middle, ") << b.where;
      }
    }
  }
}

TEST(Reader, RewindAndSeek) {
  const Bytes f1 = udp_frame(pattern(10, 1));
  const Bytes f2 = udp_frame(pattern(20, 2));
  const Bytes file = capture({{1, 0, f1}, {2, 0, f2}});
  // A buffer of 16 bytes holds exactly one record header, so both the rewind and the seek happen
  // after many refills.
  PcapReader reader = open_bytes(file, 16);
  EXPECT_EQ(read_all(reader).size(), 2u);
  ASSERT_TRUE(reader.rewind().ok());
  EXPECT_EQ(read_all(reader).size(), 2u);
  // The offset must be that of a record header: 24 + 16 + 52 = 92 for the second record.
  ASSERT_TRUE(reader.seek(24 + 16 + f1.size()).ok());
  EXPECT_EQ(read_all(reader), (std::vector<Item>{packet_item(2'000'000, pattern(20, 2))}));
  ASSERT_TRUE(reader.seek(1u << 30).ok()) << "past the end: nothing to read";
  EXPECT_FALSE(reader.next().has_value());
  // This offset does not fit a signed 64-bit number. The memory source accepts it, while the next
  // test shows that a file does not.
  auto beyond = reader.seek(std::uint64_t{1} << 63);
  ASSERT_TRUE(beyond.ok()) << "memory sources seek anywhere";
}

TEST(Reader, SeekBeyondTheSignedRangeFailsOnFiles) {
  TempDir dir;
  const auto path = dir.write("a.pcap", capture({{1, 0, udp_frame(pattern(4))}}));
  auto reader = PcapReader::open(path);
  ASSERT_TRUE(reader.ok());
  // File offsets are signed, so the largest unsigned value cannot be passed on and comes back as
  // an invalid argument.
  auto r = reader->seek(std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), FileReaderErrorKind::SeekError);
  EXPECT_EQ(r.error().message(), IoError(std::make_error_code(std::errc::invalid_argument)).message());
  // A failed seek leaves the reader where it was.
  auto items = read_all(*reader);
  EXPECT_EQ(items, (std::vector<Item>{packet_item(1'000'000, pattern(4))}));
}

TEST(Reader, SeekForgetsASplitRecordButKeepsFragments) {
  // With the UDP header there are 2008 bytes, which makes three fragments of 1000, 1000 and 8
  // bytes.
  const auto frags = fragments(pattern(2000, 5), 1000);
  const Bytes file = capture({{1, 0, frags[0]}, {2, 0, frags[1]}, {3, 0, frags[2]}});
  PcapReader reader = open_bytes(file, 10);
  // Absorb the first fragment, then jump straight to the last two.
  for (;;) {
    ReaderPoll step = reader.poll();
    if (std::holds_alternative<ReaderNeedsFill>(step)) {
      ASSERT_TRUE(reader.fill().ok());
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ReaderPending>(step)) << "a fragment gives no item";
    break;
  }
  EXPECT_EQ(reader.builder().pending_datagrams(), 1u);
  // Moves to the second record, at 24 + 16 + 1034 = 1074. The fragment already taken in must
  // survive, or the datagram could never be completed from the remaining two.
  ASSERT_TRUE(reader.seek(24 + 16 + frags[0].size()).ok());
  auto items = read_all(reader);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].payload, pattern(2000, 5));
  // The packet carries the time of the first fragment, 1 s, and not that of the last, 3 s.
  EXPECT_EQ(items[0].timestamp, 1'000'000);
}

TEST(Reader, PollNeverBlocksAndReportsEachState) {
  // The 1508 bytes make two fragments, so the first poll after the fill takes in a record without
  // giving a packet.
  const auto frags = fragments(pattern(1500), 1000);
  const Bytes file = capture({{1, 0, frags[0]}, {2, 0, frags[1]}});
  PcapReader reader = open_bytes(file);
  EXPECT_TRUE(std::holds_alternative<ReaderNeedsFill>(reader.poll()));
  ASSERT_TRUE(reader.fill().ok());
  EXPECT_TRUE(std::holds_alternative<ReaderPending>(reader.poll()));
  // The current time follows the last record read, even when that record gave no item.
  EXPECT_EQ(reader.current_timestamp(), 1'000'000);
  ReaderPoll second = reader.poll();
  ASSERT_TRUE(std::holds_alternative<Packet>(second));
  EXPECT_EQ(std::get<Packet>(second).payload().size(), 1500u);
  EXPECT_EQ(reader.current_timestamp(), 2'000'000);
  // A reader that has used up its bytes does not yet know that the file is over. It asks for a
  // fill, and the end is reported once that fill brings nothing.
  EXPECT_TRUE(std::holds_alternative<ReaderNeedsFill>(reader.poll()));
  ASSERT_TRUE(reader.fill().ok());
  EXPECT_TRUE(std::holds_alternative<ReaderEnd>(reader.poll()));
  EXPECT_TRUE(std::holds_alternative<ReaderNeedsFill>(reader.poll())) << "the end is not final";
}

// A memory source whose reads fail while `failing` is set.
class FlakySource final : public ByteSource {
 public:
  // The flag belongs to the test, which changes it between calls, so it must outlive the source.
  explicit FlakySource(Bytes bytes, bool* failing) : inner_(std::move(bytes)), failing_(failing) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    if (*failing_) return err(IoError(std::make_error_code(std::errc::io_error)));
    return inner_.read(out);
  }
  Result<void, IoError> seek(std::uint64_t offset) override { return inner_.seek(offset); }
  Result<std::uint64_t, IoError> size() override { return inner_.size(); }

 private:
  MemorySource inner_;
  bool* failing_;
};

TEST(Reader, ReadFailureIsAnItemAndTheNextPollRetries) {
  bool failing = false;
  const Bytes file = capture({{1, 0, udp_frame(pattern(10))}, {2, 0, udp_frame(pattern(11))}});
  PcapReaderOptions options;
  // Each record is 68 or 69 bytes, so it takes several fills and failures can strike in the middle
  // of one.
  options.buffer_size = 30;
  auto opened = PcapReader::from_source(std::make_unique<FlakySource>(file, &failing), options);
  ASSERT_TRUE(opened.ok());
  PcapReader reader = std::move(opened).value();
  std::vector<Item> items;
  int failures = 0;
  for (int step = 0; step < 200; ++step) {
    // The flag holds for the whole call to `next`: steps 1, 4, 7 and so on fail if they need to
    // read, and still give a packet if the bytes are already there.
    failing = step % 3 == 1;  // every third read fails
    auto r = reader.next();
    if (!r) break;
    if (!r->ok()) {
      EXPECT_EQ(r->error().kind(), FileReaderErrorKind::IoError);
      EXPECT_EQ(report(r->error()), "could not read data file: " +
                                        IoError(std::make_error_code(std::errc::io_error)).message());
      ++failures;
      // A failure does not end the stream. The packets below come out whole only if the bytes
      // gathered before it are kept and the read is repeated.
      continue;
    }
    items.push_back(item_of(*r));
  }
  EXPECT_GT(failures, 0);
  EXPECT_EQ(items, (std::vector<Item>{packet_item(1'000'000, pattern(10)), packet_item(2'000'000, pattern(11))}));
}

TEST(Reader, SourceIndexReachesEveryPacket) {
  const Bytes file = capture({{1, 0, udp_frame(pattern(10))}, {1, 1, pattern(8)}});
  PcapReader reader = open_bytes(file);
  // Set before the first read, so it applies to both packets.
  reader.builder().set_source_index(0x800001);
  auto items = read_all(reader);
  ASSERT_EQ(items.size(), 2u);
  // The index fills the top 24 bits, then comes 0xFF, then the source address. The second frame
  // has just 8 bytes, too few for an Ethernet header, so its address bits are zero.
  EXPECT_EQ(items[0].source_id, 0x800001FFC0A8010Aull);
  EXPECT_EQ(items[1].source_id, 0x800001FF00000000ull);
}

TEST(Reader, ReadsRealFilesFromDisk) {
  TempDir dir;
  const Bytes file = mixed_capture();
  const auto path = dir.write("mixed.pcap", file);
  auto from_disk = PcapReader::open(path);
  ASSERT_TRUE(from_disk.ok());
  PcapReader in_memory = open_bytes(file);
  // The same bytes are read once through `open` and once from memory, so a difference points to
  // the file source and not to the decoding.
  EXPECT_EQ(read_all(*from_disk), read_all(in_memory));
}

}  // namespace
}  // namespace orvane
