// PcapReader: turns a classic pcap capture into a stream of Packets, one
// record at a time. The stepping API never blocks (`poll`); the only blocking
// call is `fill`, one read of the buffer, so an actor can run it on a blocking
// pool and serve its mailbox between steps. `next` chains both for callers
// that may block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "orvane/runtime/result.hpp"
#include "orvane/source/packet.hpp"
#include "orvane/source/pcap/builder.hpp"
#include "orvane/source/pcap/byte_source.hpp"
#include "orvane/source/pcap/file_reader_error.hpp"
#include "orvane/source/pcap/format.hpp"

namespace orvane {

struct PcapReaderOptions {
  /// The read buffer; complete records are decoded straight from it.
  std::size_t buffer_size = std::size_t{1} << 20;
  FragmentLimits fragments{};
};

/// The end of the stream; polling again reads on (after `rewind`, `seek`, or
/// when the file has grown).
struct ReaderEnd {};
/// Work was done but no item is ready (a fragment was absorbed): poll again.
struct ReaderPending {};
/// The read buffer is empty: call `fill` (blocking), then poll again.
struct ReaderNeedsFill {};

using ReaderPoll = std::variant<Packet, FileReaderError, ReaderEnd, ReaderPending, ReaderNeedsFill>;

class PcapReader {
 public:
  /// Opens and checks a capture file.
  static Result<PcapReader, FileReaderError> open(const std::filesystem::path& path, PcapReaderOptions options = {});
  /// Reads a capture from any byte source positioned at its start.
  static Result<PcapReader, FileReaderError> from_source(std::unique_ptr<ByteSource> source,
                                                         PcapReaderOptions options = {});

  PcapReader(PcapReader&&) noexcept;
  PcapReader& operator=(PcapReader&&) noexcept;
  ~PcapReader();

  /// One step without I/O: a packet, a record's error (the stream goes on
  /// with the next record), the end of the stream, pending, or needs-fill.
  ReaderPoll poll();
  /// One blocking read into the empty buffer (after passing over a refused
  /// record's remaining bytes). A failure is `IoError`; the state is unchanged
  /// and a later call retries.
  Result<void, FileReaderError> fill();
  /// Blocking: the next packet or error; nothing at the end of the stream.
  std::optional<Result<Packet, FileReaderError>> next();

  // Read-ahead, for a caller that runs the reads on other threads: the buffer
  // is read half at a time, and the half not being decoded can be filled
  // meanwhile. `begin_read_ahead` hands that half to one `read_ahead`, which
  // may run on any thread; until `finish_read_ahead`, only `poll` and the
  // accessors may be called, and `poll` asks for a fill when it reaches the
  // end of its half. A read-ahead that finds the end of the file keeps
  // nothing: the fill that follows reads again, as without read-ahead.

  /// Halves every later read; takes effect at the next `fill`.
  void enable_read_ahead() noexcept;
  /// True when the other half is free and the next bytes are worth reading now.
  bool read_ahead_wanted() const noexcept {
    return read_size_ != capacity_ && !back_busy_ && !back_ready_ && !back_found_end_ && begin_ != end_ && !at_end_;
  }
  void begin_read_ahead() noexcept { back_busy_ = true; }
  /// Instead of `begin_read_ahead`: reads the other half at once when that
  /// needs no waiting (the bytes are cached), so they are read on the
  /// decoding thread; false, with nothing changed, when the read must wait.
  bool read_ahead_if_ready() noexcept;
  /// The blocking read into the other half.
  void read_ahead() noexcept;
  /// After `read_ahead` has returned: its failure, if any (the bytes are then not kept).
  Result<void, FileReaderError> finish_read_ahead();

  /// Moves to a record header at `offset`, discarding buffered bytes and a
  /// partly gathered record. The fragment table is kept.
  Result<void, FileReaderError> seek(std::uint64_t offset);
  /// Back to the first record.
  Result<void, FileReaderError> rewind() { return seek(pcap::FIRST_RECORD_OFFSET); }

  /// Timestamp of the last record whose bytes were complete; 0 before any.
  std::int64_t current_timestamp() const noexcept { return current_timestamp_; }
  /// False until a record's bytes were complete.
  bool has_current_timestamp() const noexcept { return has_current_; }
  /// Timestamp of the first record; 0 for a capture without one.
  std::int64_t first_timestamp() const noexcept { return first_timestamp_; }
  const pcap::GlobalHeader& global_header() const noexcept { return global_header_; }
  /// The file offset of the next byte the reader will look at.
  std::uint64_t position() const noexcept;

  PcapPacketBuilder& builder() noexcept { return builder_; }
  const PcapPacketBuilder& builder() const noexcept { return builder_; }

 private:
  // One step; a packet is left in packet_, an error in error_.
  enum class Step : std::uint8_t { Packet, Error, End, Pending, NeedsFill };

  PcapReader(std::unique_ptr<ByteSource> source, PcapReaderOptions options);
  Step step();
  Step decode(const pcap::RecordHeader& header, const std::uint8_t* data);
  // Checks the lengths of a complete record header; a refusal leaves its error in error_.
  bool refused(const pcap::RecordHeader& header);
  bool ends_in_file(std::uint64_t record_end);
  // Makes room in scratch_ for a split record of `size` bytes (checked, at
  // most 16 + MAX_RECORD_LENGTH), keeping the bytes gathered so far.
  void reserve_scratch(std::size_t size);

  std::uint8_t* back() const noexcept { return front_ == buffer_.get() ? buffer_.get() + read_size_ : buffer_.get(); }

  std::unique_ptr<ByteSource> source_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t read_size_ = 0;       // bytes per read: the whole buffer, or half of it with read-ahead
  std::uint8_t* front_ = nullptr;   // the bytes being decoded: buffer_, or a half of it
  std::size_t begin_ = 0;           // next unread byte in front_
  std::size_t end_ = 0;             // end of the valid bytes in front_
  std::uint64_t buffer_offset_ = 0; // file offset of front_[0]
  std::uintptr_t prefetched_ = 0;   // an address in front_: the lines before it were prefetched
  bool read_ahead_ = false;
  bool back_busy_ = false;          // a read-ahead owns the other half
  bool back_ready_ = false;         // the other half holds the bytes that follow front_'s
  bool back_found_end_ = false;     // the last read-ahead found the end of the file
  std::size_t back_len_ = 0;
  std::optional<IoError> back_error_;
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::size_t scratch_capacity_ = 0;
  std::size_t scratch_len_ = 0;
  std::uint64_t skip_ = 0;          // bytes of a refused record still to pass over
  bool at_end_ = false;             // the last read found the end of the file
  PcapPacketBuilder builder_;
  pcap::GlobalHeader global_header_{};
  std::int64_t current_timestamp_ = 0;
  bool has_current_ = false;
  std::int64_t first_timestamp_ = 0;
  std::optional<Packet> packet_;
  std::optional<FileReaderError> error_;
};

}  // namespace orvane
