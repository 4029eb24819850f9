// FileSourceError: the error type of file sources.
#pragma once

#include "orvane/runtime/error.hpp"
#include "orvane/source/pcap/file_reader_error.hpp"

namespace orvane {

// Gives file sources one error type whose kind says which operation failed, with a named factory
// per kind that takes the underlying error by value where there is one.
enum class FileSourceErrorKind {
  ParseConfigFailed,
  CreateFileReaderFailed,
  RewindError,
  SeekError,
  GetPacketError,
  NotIndexed,
  UpdatePathNotAllowed,
  SendMessageError,
};

class FileSourceError final : public KindError<FileSourceErrorKind> {
 public:
  using KindError::KindError;
  static FileSourceError parse_config_failed(BoxedError toml_error);
  // This and the next three factories all take a FileReaderError, so the argument type alone does
  // not tell which reader step failed.
  static FileSourceError create_file_reader_failed(FileReaderError e);
  static FileSourceError rewind_error(FileReaderError e);
  static FileSourceError seek_error(FileReaderError e);
  static FileSourceError get_packet_error(FileReaderError e);
  static FileSourceError not_indexed();
  static FileSourceError update_path_not_allowed();
  static FileSourceError send_message(BoxedError e);
};

}  // namespace orvane
