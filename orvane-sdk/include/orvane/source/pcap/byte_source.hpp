// ByteSource: the blocking, seekable input behind the pcap reader and indexer:
// a file, or bytes in memory (tests, fuzzing, benchmarks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane/runtime/error.hpp"
#include "orvane/runtime/result.hpp"

namespace orvane {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Reads up to `out.size()` bytes at the current position; 0 only at the end.
  virtual Result<std::size_t, IoError> read(std::span<std::uint8_t> out) = 0;
  /// Moves to an absolute offset; an offset past the end is allowed and reads nothing.
  virtual Result<void, IoError> seek(std::uint64_t offset) = 0;
  /// The size in bytes.
  virtual Result<std::uint64_t, IoError> size() = 0;
  /// Like `read`, but only when it can be done without waiting for a device
  /// (the bytes are cached); nothing when it cannot, or on a failure, which
  /// `read` then reports. May read fewer bytes than `read` would.
  virtual std::optional<std::size_t> read_if_ready(std::span<std::uint8_t>) { return std::nullopt; }
};

/// Opens a regular file for reading; anything else (a directory, a pipe, a
/// device) is refused, without waiting for a writer.
Result<std::unique_ptr<ByteSource>, IoError> open_file_source(const std::filesystem::path& path);

using FileOpener = Result<std::unique_ptr<ByteSource>, IoError> (*)(const std::filesystem::path&);

/// The system's own opening of a capture file, behind open_file_source.
Result<std::unique_ptr<ByteSource>, IoError> open_system_file(const std::filesystem::path& path);

namespace testing {
/// Puts `opener` in place of open_system_file (null: back to it), for tests
/// whose capture opens as on a file system that stopped answering.
void set_file_opener(FileOpener opener) noexcept;
}  // namespace testing

/// Bytes in memory, owned by the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override;
  Result<void, IoError> seek(std::uint64_t offset) override;
  Result<std::uint64_t, IoError> size() override { return std::uint64_t{bytes_.size()}; }
  /// Where the next read starts.
  std::uint64_t position() const noexcept { return position_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

/// The path as messages show it.
std::string display_path(const std::filesystem::path& path);

}  // namespace orvane
