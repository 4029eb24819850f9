// FileReaderError: the error of the pcap record reader, the packet builder and
// the indexer; FrameLengthError: why a frame header could not be decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "orvane/runtime/error.hpp"

namespace orvane {

/// A header that claims more bytes than it has, or fewer than it needs.
class FrameLengthError final : public Error {
 public:
  enum class Layer { Ethernet2Header, VlanHeader, Ipv4Header, Ipv4Packet, UdpHeader };
  enum class LengthSource { Slice, Ipv4TotalLength, UdpLength };

  FrameLengthError(std::size_t required_len, std::size_t len, LengthSource len_source, Layer layer,
                   std::size_t layer_start_offset)
      : required_len_(required_len),
        len_(len),
        len_source_(len_source),
        layer_(layer),
        layer_start_offset_(layer_start_offset) {}

  std::size_t required_len() const noexcept { return required_len_; }
  std::size_t len() const noexcept { return len_; }
  LengthSource len_source() const noexcept { return len_source_; }
  Layer layer() const noexcept { return layer_; }
  std::size_t layer_start_offset() const noexcept { return layer_start_offset_; }

  std::string message() const override;
  /// The debug form, e.g. `LenError { required_len: 20, len: 12, ... }`.
  std::string debug() const;

 private:
  std::size_t required_len_;
  std::size_t len_;
  LengthSource len_source_;
  Layer layer_;
  std::size_t layer_start_offset_;
};

enum class FileReaderErrorKind {
  OpenFileFailed,
  IoError,
  SeekError,
  EndiannessNotSupported,
  InvalidField,
  FrameReadError,
  IndexError,
  InvalidRecordSize,
  TimestampNotFound,
};

class FileReaderError final : public KindError<FileReaderErrorKind> {
 public:
  static FileReaderError open_file_failed(std::string path, IoError source);
  static FileReaderError io(IoError e);
  /// Shows the I/O error's own message and causes.
  static FileReaderError seek(IoError e);
  static FileReaderError endianness_not_supported();
  /// `field` is "incl_len > orig_len" or "incl_len > snap_len".
  static FileReaderError invalid_field(std::string field);
  static FileReaderError frame_read(FrameLengthError e);
  static FileReaderError index(IoError e);
  static FileReaderError invalid_record_size();
  static FileReaderError timestamp_not_found();

  /// The variant's name.
  std::string_view name() const noexcept;
  /// The debug form: the name, and what the variant carries.
  std::string debug() const;
  /// The I/O error of `OpenFileFailed`, `IoError`, `SeekError` and `IndexError`.
  const IoError* io_error() const noexcept;
  /// The path of `OpenFileFailed`, or the field text of `InvalidField`.
  const std::string& detail() const noexcept { return detail_; }

  friend bool operator==(const FileReaderError& e, FileReaderErrorKind k) noexcept { return e.kind() == k; }

 private:
  FileReaderError(FileReaderErrorKind kind, std::string message, BoxedError cause = nullptr, std::string detail = {})
      : KindError(kind, std::move(message), std::move(cause)), detail_(std::move(detail)) {}
  FileReaderError(FileReaderErrorKind kind, Transparent t, BoxedError inner)
      : KindError(kind, t, std::move(inner)) {}

  std::string detail_;
};

}  // namespace orvane
