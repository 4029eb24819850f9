// A log file written by a thread of its own: emitting threads only queue their
// lines and never wait for the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>

namespace orvane::log {

namespace detail {
class FileWriter;
}

/// Owns the writer thread of one log file. Destroying it writes every queued
/// line, flushes the file, ends the thread and, if this log is the writer in
/// use, leaves the process without one (later lines are dropped).
class FileLog {
 public:
  /// Lines queued beyond this are dropped.
  static constexpr std::size_t kQueueLines = 128000;

  /// Creates the file, or truncates it, and starts the writer thread. Null,
  /// with `error` set to the failed call's error, when the file cannot be opened.
  static std::unique_ptr<FileLog> open(const std::filesystem::path& path, std::error_code& error);

  ~FileLog();
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  /// Makes this log the process-wide writer, in place of whatever was there.
  void install();

  /// Lines dropped so far because the queue was full.
  std::uint64_t dropped() const noexcept;

 private:
  explicit FileLog(std::shared_ptr<detail::FileWriter> writer);

  std::shared_ptr<detail::FileWriter> writer_;
};

}  // namespace orvane::log
