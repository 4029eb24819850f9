// Writers backed by spdlog: we format each line ourselves and hand spdlog the
// finished text, so its pattern is just the message.
#include "spdlog_writer.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <string>
#include <utility>

namespace orvane::log::detail {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// The finished line and a line feed, on every system (spdlog ends lines with
// CR LF on Windows).
std::unique_ptr<spdlog::formatter> message_only() {
  return std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n");
}

class SpdlogWriter final : public Writer {
 public:
  explicit SpdlogWriter(spdlog::sink_ptr sink) : logger_("orvane", std::move(sink)) {
    logger_.set_formatter(message_only());
    // Our filter has already decided; spdlog writes whatever it is given.
    logger_.set_level(spdlog::level::trace);
  }

  void write(const Record& record) override {
    const std::string line = format_line(record);
    logger_.log(to_spdlog(record.level), spdlog::string_view_t(line.data(), line.size()));
  }

  void flush() override { logger_.flush(); }

 private:
  spdlog::logger logger_;
};

// spdlog takes wide file names on Windows (see CMakeLists.txt), so that no
// name passes through the ANSI code page.
spdlog::filename_t file_name(const std::filesystem::path& path) {
#ifdef _WIN32
  return path.wstring();
#else
  return path.string();
#endif
}

class SpdlogFileSink final : public LineSink {
 public:
  explicit SpdlogFileSink(const std::filesystem::path& path)
      : logger_("orvane-file", std::make_shared<spdlog::sinks::basic_file_sink_st>(file_name(path), false)) {
    logger_.set_formatter(message_only());
    logger_.set_level(spdlog::level::trace);
  }

  void write(std::string_view line) override {
    logger_.log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
  }
  void flush() override { logger_.flush(); }

 private:
  spdlog::logger logger_;
};

}  // namespace

std::unique_ptr<LineSink> make_file_line_sink(const std::filesystem::path& path) {
  return std::make_unique<SpdlogFileSink>(path);
}

std::shared_ptr<Writer> make_stderr_writer() {
  return std::make_shared<SpdlogWriter>(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

}  // namespace orvane::log::detail
