// Writers backed by spdlog. Their source is the only file that includes
// spdlog, which is slow to compile.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "writer.hpp"

namespace orvane::log::detail {

std::shared_ptr<Writer> make_stderr_writer();

/// Finished lines into a file, used from one thread at a time.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write(std::string_view line) = 0;
  virtual void flush() = 0;
};

/// Appends to an existing file; throws std::runtime_error when it cannot be opened.
std::unique_ptr<LineSink> make_file_line_sink(const std::filesystem::path& path);

}  // namespace orvane::log::detail
