#include "orvane/source/pcap/reader.hpp"

#include <algorithm>
#include <cstring>

namespace orvane {

using pcap::RecordHeader;
using pcap::RECORD_HEADER_SIZE;

namespace {

// Reads until `out` is full or the source ends; the number of bytes read.
Result<std::size_t, IoError> read_up_to(ByteSource& source, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = source.read(out.subspan(got));
    if (!r) return err(std::move(r).error());
    if (r.value() == 0) break;
    got += r.value();
  }
  return got;
}

// The buffer may have been filled on another thread, and its lines come over
// from that core's cache one miss at a time when the record is copied out:
// asking for the next record's lines now lets them arrive while this record
// is handed on. Lines asked for after an earlier record are not asked for
// again. `from` is the address where the last call stopped, or 0.
std::uintptr_t prefetch_next(const std::uint8_t* next, std::size_t available, std::uintptr_t from) noexcept {
  constexpr std::size_t kAhead = 2048;
  const auto begin = reinterpret_cast<std::uintptr_t>(next);
  const std::uintptr_t end = begin + std::min(available, kAhead);
  std::uintptr_t at = from > begin ? from : begin;
  for (; at < end; at += 64) __builtin_prefetch(reinterpret_cast<const void*>(at));
  return at;
}

}  // namespace

Result<PcapReader, FileReaderError> PcapReader::open(const std::filesystem::path& path, PcapReaderOptions options) {
  auto source = open_file_source(path);
  if (!source) return err(FileReaderError::open_file_failed(display_path(path), std::move(source).error()));
  return from_source(std::move(source).value(), options);
}

Result<PcapReader, FileReaderError> PcapReader::from_source(std::unique_ptr<ByteSource> source,
                                                           PcapReaderOptions options) {
  // The global header and the first record's timestamp, read apart from the
  // buffer so that any buffer size works.
  std::uint8_t head[pcap::GLOBAL_HEADER_SIZE + 8];
  auto got = read_up_to(*source, head);
  if (!got) return err(FileReaderError::io(std::move(got).error()));
  if (got.value() < pcap::GLOBAL_HEADER_SIZE) return err(FileReaderError::io(IoError::other("unexpected end of file")));
  const pcap::GlobalHeader global = pcap::GlobalHeader::parse(head);
  if (global.magic != pcap::MAGIC) return err(FileReaderError::endianness_not_supported());
  if (auto r = source->seek(pcap::FIRST_RECORD_OFFSET); !r) return err(FileReaderError::io(std::move(r).error()));

  PcapReader reader(std::move(source), options);
  reader.global_header_ = global;
  // A capture without a complete first timestamp is empty or cut short: 0.
  reader.first_timestamp_ = got.value() == sizeof head ? pcap::record_timestamp(head + pcap::GLOBAL_HEADER_SIZE) : 0;
  return reader;
}

PcapReader::PcapReader(std::unique_ptr<ByteSource> source, PcapReaderOptions options)
    : source_(std::move(source)),
      // Neither buffer is read beyond the bytes written into it: no zeroing.
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(options.buffer_size, 1))),
      capacity_(std::max<std::size_t>(options.buffer_size, 1)),
      read_size_(capacity_),
      front_(buffer_.get()),
      buffer_offset_(pcap::FIRST_RECORD_OFFSET),
      scratch_(std::make_unique_for_overwrite<std::uint8_t[]>(pcap::SPLIT_RECORD_CAPACITY)),
      scratch_capacity_(pcap::SPLIT_RECORD_CAPACITY),
      builder_(0, options.fragments) {}

PcapReader::PcapReader(PcapReader&&) noexcept = default;
PcapReader& PcapReader::operator=(PcapReader&&) noexcept = default;
PcapReader::~PcapReader() = default;

std::uint64_t PcapReader::position() const noexcept { return buffer_offset_ + begin_ + skip_; }

bool PcapReader::refused(const RecordHeader& header) {
  if (header.incl_len > header.orig_len) {
    error_.emplace(FileReaderError::invalid_field("incl_len > orig_len"));
  } else if (header.incl_len > global_header_.snap_len) {
    error_.emplace(FileReaderError::invalid_field("incl_len > snap_len"));
  } else if (header.incl_len > pcap::MAX_RECORD_LENGTH) {
    error_.emplace(FileReaderError::invalid_record_size());
  } else {
    return false;
  }
  return true;
}

// A refused record is reported once the file holds all of its bytes; one the
// end of the file cuts short is a truncated last record, which only ends the
// stream. Its bytes are passed over unread, so the file's size tells.
bool PcapReader::ends_in_file(std::uint64_t record_end) {
  auto total = source_->size();
  return !total.ok() || total.value() >= record_end;
}

void PcapReader::reserve_scratch(std::size_t size) {
  if (size <= scratch_capacity_) return;
  // Doubling keeps a run of ever larger records from copying each time.
  const std::size_t capacity =
      std::min(std::max(size, 2 * scratch_capacity_), RECORD_HEADER_SIZE + std::size_t{pcap::MAX_RECORD_LENGTH});
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  std::memcpy(grown.get(), scratch_.get(), scratch_len_);
  scratch_ = std::move(grown);
  scratch_capacity_ = capacity;
}

PcapReader::Step PcapReader::decode(const RecordHeader& header, const std::uint8_t* data) {
  current_timestamp_ = header.timestamp();
  has_current_ = true;
  if (auto error = builder_.build_into(current_timestamp_, std::span<const std::uint8_t>(data, header.incl_len),
                                       packet_)) {
    error_.emplace(std::move(*error));
    return Step::Error;
  }
  return packet_ ? Step::Packet : Step::Pending;
}

ReaderPoll PcapReader::poll() {
  switch (step()) {
    case Step::Packet: {
      ReaderPoll out(std::move(*packet_));
      packet_.reset();
      return out;
    }
    case Step::Error: {
      ReaderPoll out(std::move(*error_));
      error_.reset();
      return out;
    }
    case Step::End: return ReaderEnd{};
    case Step::Pending: return ReaderPending{};
    case Step::NeedsFill: break;
  }
  return ReaderNeedsFill{};
}

PcapReader::Step PcapReader::step() {
  for (;;) {
    if (begin_ == end_) {
      if (!at_end_) {
        if (!back_ready_) return Step::NeedsFill;
        // The other half was read ahead: it follows on at once.
        buffer_offset_ += end_;
        front_ = back();
        prefetched_ = 0;
        begin_ = 0;
        end_ = back_len_;
        back_ready_ = false;
        continue;
      }
      // A partial record at the end of the file is dropped without an error.
      at_end_ = false;
      scratch_len_ = 0;
      skip_ = 0;
      return Step::End;
    }
    const std::uint8_t* in = front_ + begin_;
    const std::size_t available = end_ - begin_;

    if (skip_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, available));
      begin_ += n;
      skip_ -= n;
      continue;
    }

    if (scratch_len_ == 0) {
      if (available < RECORD_HEADER_SIZE) {
        std::memcpy(scratch_.get(), in, available);
        scratch_len_ = available;
        begin_ = end_;
        continue;
      }
      const RecordHeader header = RecordHeader::parse(in);
      if (refused(header)) {
        const std::uint64_t size = header.record_size();
        const auto here = static_cast<std::size_t>(std::min<std::uint64_t>(size, available));
        const bool whole = here == size || ends_in_file(buffer_offset_ + begin_ + size);
        begin_ += here;
        skip_ = size - here;
        if (whole) return Step::Error;
        error_.reset();
        continue;
      }
      const std::size_t size = RECORD_HEADER_SIZE + header.incl_len;  // checked: at most 16 + 262,144
      if (available >= size) {
        begin_ += size;
        prefetched_ = prefetch_next(in + size, available - size, prefetched_);
        return decode(header, in + RECORD_HEADER_SIZE);
      }
      reserve_scratch(size);
      std::memcpy(scratch_.get(), in, available);
      scratch_len_ = available;
      begin_ = end_;
      continue;
    }

    if (scratch_len_ < RECORD_HEADER_SIZE) {
      const std::size_t n = std::min(RECORD_HEADER_SIZE - scratch_len_, available);
      std::memcpy(scratch_.get() + scratch_len_, in, n);
      scratch_len_ += n;
      begin_ += n;
      if (scratch_len_ < RECORD_HEADER_SIZE) continue;
      // The header is complete: check it before gathering any data behind it.
      const RecordHeader header = RecordHeader::parse(scratch_.get());
      if (refused(header)) {
        scratch_len_ = 0;
        skip_ = header.incl_len;
        if (ends_in_file(buffer_offset_ + begin_ + skip_)) return Step::Error;
        error_.reset();
        continue;
      }
      if (header.incl_len == 0) {
        scratch_len_ = 0;
        return decode(header, scratch_.get() + RECORD_HEADER_SIZE);
      }
      reserve_scratch(RECORD_HEADER_SIZE + header.incl_len);
      continue;
    }

    const RecordHeader header = RecordHeader::parse(scratch_.get());
    const std::size_t size = RECORD_HEADER_SIZE + header.incl_len;  // checked when the header completed
    const std::size_t n = std::min(size - scratch_len_, available);
    std::memcpy(scratch_.get() + scratch_len_, in, n);
    scratch_len_ += n;
    begin_ += n;
    if (scratch_len_ < size) continue;
    scratch_len_ = 0;
    return decode(header, scratch_.get() + RECORD_HEADER_SIZE);
  }
}

Result<void, FileReaderError> PcapReader::fill() {
  if (begin_ != end_ || at_end_ || back_ready_) return {};
  const std::uint64_t next = buffer_offset_ + end_;
  if (skip_ > 0) {
    // The rest of a refused record is passed over without reading it.
    if (auto r = source_->seek(next + skip_); !r) return err(FileReaderError::io(std::move(r).error()));
    buffer_offset_ = next + skip_;
    skip_ = 0;
  } else {
    buffer_offset_ = next;
  }
  begin_ = end_ = 0;
  prefetched_ = 0;
  if (read_ahead_ && read_size_ == capacity_) {
    read_size_ = capacity_ / 2;
    front_ = buffer_.get();
  }
  back_found_end_ = false;
  auto r = source_->read(std::span<std::uint8_t>(front_, read_size_));
  if (!r) return err(FileReaderError::io(std::move(r).error()));
  end_ = r.value();
  at_end_ = end_ == 0;
  return {};
}

void PcapReader::enable_read_ahead() noexcept { read_ahead_ = capacity_ >= 2; }

void PcapReader::read_ahead() noexcept {
  auto r = source_->read(std::span<std::uint8_t>(back(), read_size_));
  if (r) {
    back_len_ = r.value();
  } else {
    back_len_ = 0;
    back_error_.emplace(std::move(r).error());
  }
}

bool PcapReader::read_ahead_if_ready() noexcept {
  const auto n = source_->read_if_ready(std::span<std::uint8_t>(back(), read_size_));
  if (!n) return false;
  back_len_ = *n;
  back_ready_ = back_len_ > 0;
  back_found_end_ = back_len_ == 0;
  return true;
}

Result<void, FileReaderError> PcapReader::finish_read_ahead() {
  back_busy_ = false;
  if (back_error_) {
    auto e = std::move(*back_error_);
    back_error_.reset();
    return err(FileReaderError::io(std::move(e)));
  }
  back_ready_ = back_len_ > 0;
  back_found_end_ = back_len_ == 0;
  return {};
}

std::optional<Result<Packet, FileReaderError>> PcapReader::next() {
  for (;;) {
    switch (step()) {
      case Step::Packet: {
        std::optional<Result<Packet, FileReaderError>> out(std::in_place, std::move(*packet_));
        packet_.reset();
        return out;
      }
      case Step::Error: {
        std::optional<Result<Packet, FileReaderError>> out(std::in_place, err(std::move(*error_)));
        error_.reset();
        return out;
      }
      case Step::End: return std::nullopt;
      case Step::Pending: break;
      case Step::NeedsFill:
        if (auto r = fill(); !r) return Result<Packet, FileReaderError>(err(std::move(r).error()));
        break;
    }
  }
}

Result<void, FileReaderError> PcapReader::seek(std::uint64_t offset) {
  if (auto r = source_->seek(offset); !r) return err(FileReaderError::seek(std::move(r).error()));
  begin_ = end_ = 0;
  prefetched_ = 0;
  buffer_offset_ = offset;
  back_ready_ = false;
  back_found_end_ = false;
  scratch_len_ = 0;
  skip_ = 0;
  at_end_ = false;
  return {};
}

}  // namespace orvane
