#include "orvane/source/pcap/indexer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "orvane/source/pcap/format.hpp"

namespace orvane {

namespace {
IoError unexpected_end() { return IoError::other("unexpected end of file"); }
}  // namespace

Result<PcapIndexer, FileReaderError> PcapIndexer::open(const std::filesystem::path& path) {
  auto source = open_file_source(path);
  if (!source) return err(FileReaderError::open_file_failed(display_path(path), std::move(source).error()));
  return from_source(std::move(source).value());
}

Result<PcapIndexer, FileReaderError> PcapIndexer::from_source(std::unique_ptr<ByteSource> source,
                                                             std::size_t buffer_size) {
  auto length = source->size();
  if (!length) return err(FileReaderError::io(std::move(length).error()));
  PcapIndexer indexer(std::move(source), buffer_size);
  indexer.file_length_ = length.value();

  std::uint8_t head[pcap::GLOBAL_HEADER_SIZE];
  if (auto r = indexer.read_exact(head, sizeof head); !r) return err(FileReaderError::io(std::move(r).error()));
  if (pcap::read_le32(head) != pcap::MAGIC) return err(FileReaderError::endianness_not_supported());
  indexer.snap_len_ = pcap::GlobalHeader::parse(head).snap_len;
  // Peek at the first timestamp without consuming it; a capture without a
  // complete one is empty or cut short and starts at 0.
  std::uint8_t first[8];
  std::size_t have = 0;
  while (have < sizeof first) {
    if (indexer.begin_ == indexer.end_) {
      if (auto r = indexer.refill(); !r) return err(FileReaderError::io(std::move(r).error()));
      if (indexer.end_ == 0) break;
    }
    const std::size_t n = std::min(sizeof first - have, indexer.end_ - indexer.begin_);
    std::memcpy(first + have, indexer.buffer_.data() + indexer.begin_, n);
    indexer.begin_ += n;
    have += n;
  }
  indexer.first_timestamp_ = have == sizeof first ? pcap::record_timestamp(first) : 0;
  // Give the peeked bytes back: seek to the first record.
  if (auto r = indexer.source_->seek(pcap::FIRST_RECORD_OFFSET); !r)
    return err(FileReaderError::io(std::move(r).error()));
  indexer.begin_ = indexer.end_ = 0;
  indexer.offset_ = pcap::FIRST_RECORD_OFFSET;
  return indexer;
}

PcapIndexer::PcapIndexer(std::unique_ptr<ByteSource> source, std::size_t buffer_size)
    : source_(std::move(source)), buffer_(std::max<std::size_t>(buffer_size, 1)) {}
PcapIndexer::PcapIndexer(PcapIndexer&&) noexcept = default;
PcapIndexer& PcapIndexer::operator=(PcapIndexer&&) noexcept = default;
PcapIndexer::~PcapIndexer() = default;

Result<void, IoError> PcapIndexer::refill() {
  begin_ = end_ = 0;
  auto r = source_->read(buffer_);
  if (!r) return err(std::move(r).error());
  end_ = r.value();
  return {};
}

Result<void, IoError> PcapIndexer::read_exact(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    if (begin_ == end_) {
      if (auto r = refill(); !r) return r;
      if (end_ == 0) return err(unexpected_end());
    }
    const std::size_t k = std::min(n, end_ - begin_);
    std::memcpy(out, buffer_.data() + begin_, k);
    begin_ += k;
    out += k;
    n -= k;
  }
  return {};
}

Result<void, IoError> PcapIndexer::skip(std::uint64_t n) {
  const std::size_t buffered = end_ - begin_;
  if (n <= buffered) {
    begin_ += static_cast<std::size_t>(n);
    return {};
  }
  // Past the buffer: one seek to the absolute offset of the next header.
  // Past the end of the file is fine; the next header read then fails.
  if (auto r = source_->seek(offset_ + pcap::RECORD_HEADER_SIZE + n); !r) return r;
  begin_ = end_ = 0;
  return {};
}

IoError PcapIndexer::build_index_inner(std::stop_token stop) {
  IoError stopped = walk(stop);
  finish_entries();
  return stopped;
}

IoError PcapIndexer::walk(std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) return IoError(std::make_error_code(std::errc::operation_canceled));
    std::uint8_t head[pcap::RECORD_HEADER_SIZE];
    if (auto r = read_exact(head, sizeof head); !r) return std::move(r).error();
    const pcap::RecordHeader header = pcap::RecordHeader::parse(head);
    if (auto r = skip(header.incl_len); !r) return std::move(r).error();
    // A record the reader refuses is never replayed: its time, often read
    // from bytes that are no header at all after a corrupt length, is no
    // time of the capture.
    const bool refused = header.incl_len > header.orig_len || header.incl_len > snap_len_ ||
                         header.incl_len > pcap::MAX_RECORD_LENGTH;
    if (!refused) {
      const std::int64_t timestamp = header.timestamp();
      // Records in a row that share a time need no entry past the first.
      if (entries_.empty() || entries_.back().first != timestamp) entries_.emplace_back(timestamp, offset_);
      last_timestamp_ = timestamp;
    }
    offset_ += header.record_size();
  }
}

void PcapIndexer::finish_entries() {
  const auto by_time = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  // Stable, so records sharing a timestamp stay in file order, and the first
  // of them keeps it: a seek to that time replays every record that shares it.
  // A walk resumed after a failure appends behind the entries already kept,
  // which lie earlier in the file.
  if (!std::is_sorted(entries_.begin(), entries_.end(), by_time))
    std::stable_sort(entries_.begin(), entries_.end(), by_time);
  const auto same_time = [](const Entry& a, const Entry& b) { return a.first == b.first; };
  entries_.erase(std::unique(entries_.begin(), entries_.end(), same_time), entries_.end());
  entries_.shrink_to_fit();
}

Result<std::uint64_t, FileReaderError> PcapIndexer::find_offset(std::int64_t position) const {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t window = 1'000'000;
  // start = first + position, refused when it leaves the signed 64-bit range.
  if ((position > 0 && first_timestamp_ > max - position) || (position < 0 && first_timestamp_ < min - position))
    return err(FileReaderError::timestamp_not_found());
  const std::int64_t start = first_timestamp_ + position;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), start,
                             [](const Entry& e, std::int64_t t) { return e.first < t; });
  if (it == entries_.end()) return err(FileReaderError::timestamp_not_found());
  // The window's end saturates: past the largest value every later entry is inside.
  if (start <= max - window && it->first >= start + window) return err(FileReaderError::timestamp_not_found());
  return it->second;
}

std::optional<PcapIndexer> run_index_job(PcapIndexer indexer, std::stop_token stop) {
  (void)indexer.build_index_inner(stop);
  if (!indexer.is_complete()) return std::nullopt;
  return indexer;
}

}  // namespace orvane
