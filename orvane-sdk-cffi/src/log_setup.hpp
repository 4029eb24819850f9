// The library's log file: "sdk.log" in the per-user cache directory, written
// by a thread of its own, filtered by the SPDLOG_LEVEL variable.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "orvane/logging/file_log.hpp"

namespace orvane::cffi {

/// The writer of one instance's log file; releasing it writes what is queued,
/// flushes the file and ends the writer thread.
using LogGuard = std::unique_ptr<log::FileLog>;

/// The log file's path, or nothing when no home directory can be found.
std::optional<std::filesystem::path> log_file_path();

/// Creates the directory, truncates the file, starts its writer and makes it
/// the process-wide writer, replacing the writer of any earlier instance. On
/// failure writes "Could not setup logging: <error>" to stderr and returns
/// null; the library then runs without a log file.
LogGuard set_up_logging();

}  // namespace orvane::cffi
