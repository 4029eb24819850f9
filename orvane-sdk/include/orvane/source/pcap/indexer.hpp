// PcapIndexer: the timestamp index of a capture (capture time -> file offset
// of the record header), built by a blocking walk over the record headers
// through its own handle on the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "orvane/runtime/error.hpp"
#include "orvane/runtime/result.hpp"
#include "orvane/source/pcap/byte_source.hpp"
#include "orvane/source/pcap/file_reader_error.hpp"

namespace orvane {

class PcapIndexer {
 public:
  static constexpr std::size_t BUFFER_SIZE = std::size_t{4} << 20;
  /// The walk counts as complete when it stopped this close to the end of the file.
  static constexpr std::uint64_t COMPLETE_SLACK = 65536;
  /// Timestamp, file offset of the record header.
  using Entry = std::pair<std::int64_t, std::uint64_t>;

  /// Opens the file, reads its size and checks its header (blocking, short).
  static Result<PcapIndexer, FileReaderError> open(const std::filesystem::path& path);
  static Result<PcapIndexer, FileReaderError> from_source(std::unique_ptr<ByteSource> source,
                                                          std::size_t buffer_size = BUFFER_SIZE);

  PcapIndexer(PcapIndexer&&) noexcept;
  PcapIndexer& operator=(PcapIndexer&&) noexcept;
  ~PcapIndexer();

  /// Reads record headers from `offset()` on and fills the index with the
  /// records the reader replays (not those whose lengths it refuses) until a read
  /// or seek fails; returns that failure (the end of the file shows as an
  /// unexpected end of file, a requested stop as `operation_canceled`).
  IoError build_index_inner(std::stop_token stop = {});
  /// True when the walk reached the end of the file, give or take 65,536 bytes.
  bool is_complete() const noexcept { return offset_ >= file_length_ || file_length_ - offset_ <= COMPLETE_SLACK; }

  /// The file offset of the record with the smallest timestamp in
  /// [first_timestamp + position, that + 1 s); `TimestampNotFound` when the
  /// window holds none or lies outside the signed 64-bit range.
  Result<std::uint64_t, FileReaderError> find_offset(std::int64_t position) const;

  std::uint64_t file_length() const noexcept { return file_length_; }
  std::int64_t first_timestamp() const noexcept { return first_timestamp_; }
  /// The last record's in file order; 0 until one is indexed.
  std::int64_t last_timestamp() const noexcept { return last_timestamp_; }
  /// last_timestamp - first_timestamp; 0 while no record is indexed.
  std::int64_t length() const noexcept { return entries_.empty() ? 0 : last_timestamp_ - first_timestamp_; }
  /// File offset of the next record header to read.
  std::uint64_t offset() const noexcept { return offset_; }
  /// One entry per timestamp, ascending, with the offset of the first record
  /// in the file with that timestamp.
  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  PcapIndexer(std::unique_ptr<ByteSource> source, std::size_t buffer_size);
  Result<void, IoError> read_exact(std::uint8_t* out, std::size_t n);
  Result<void, IoError> skip(std::uint64_t n);
  Result<void, IoError> refill();
  IoError walk(std::stop_token stop);
  void finish_entries();

  std::unique_ptr<ByteSource> source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t file_length_ = 0;
  std::uint32_t snap_len_ = 0;
  std::int64_t first_timestamp_ = 0;
  std::int64_t last_timestamp_ = 0;
  std::uint64_t offset_ = 0;
  // A sorted vector rather than a map: 16 bytes an entry against about 64,
  // which a capture of tiny records, each with its own time, multiplies.
  std::vector<Entry> entries_;
};

/// The indexing job, for a blocking-pool thread: walks the file and gives the
/// indexer back when the index is complete, nothing when the walk stopped
/// short (the error that stopped it is dropped, as the index is).
std::optional<PcapIndexer> run_index_job(PcapIndexer indexer, std::stop_token stop = {});

}  // namespace orvane
