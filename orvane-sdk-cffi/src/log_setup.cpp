// Setting up the log file at each initialization.
#include "log_setup.hpp"

#include <cstdio>
#include <string>
#include <system_error>

#include "orvane/logging/filter.hpp"
#include "orvane/logging/writer.hpp"
#include "orvane/runtime/error.hpp"
#include "platform/log_directory.hpp"

namespace orvane::cffi {
namespace {

// Without a log file the library logs nowhere, also not to stderr.
void report_failure(const std::string& text) {
  log::set_writer_none();
  std::fprintf(stderr, "Could not setup logging: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

std::optional<std::filesystem::path> log_file_path() {
  auto directory = platform::log_directory();
  if (!directory) return std::nullopt;
  return *directory / "sdk.log";
}

LogGuard set_up_logging() {
  const auto path = log_file_path();
  if (!path) {
    report_failure("could not locate project directory");
    return nullptr;
  }
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) {
    report_failure(IoError(error).message());
    return nullptr;
  }
  LogGuard log = log::FileLog::open(*path, error);
  if (!log) {
    report_failure(IoError(error).message());
    return nullptr;
  }
  const std::string filter = log::filter_text_from_env();
  if (auto invalid = log::filter_error(filter)) {
    report_failure(*invalid);
    return nullptr;  // the writer stops again
  }
  log::set_filter(filter);
  log->install();
  return log;
}

}  // namespace orvane::cffi
