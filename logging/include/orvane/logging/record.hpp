// One written line as data, with its spans copied at the call site so a writer
// on another thread can format it later.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/logging/level.hpp"
#include "orvane/logging/span.hpp"

namespace orvane::log {

struct SpanRecord {
  std::string name;
  std::vector<Field> fields;
};

struct Record {
  Level level = Level::Info;
  std::string target;
  std::string text;
  std::vector<SpanRecord> spans;  // outermost first
  std::chrono::system_clock::time_point time{};
};

/// The line as the stderr writer prints it, without the line feed:
/// `2026-12-12 09:01:02.123456 DEBUG Actor{id=3 label="sources"}: actor::actor: text`
/// (local time; level right-aligned to five; text fields quoted and escaped;
/// control characters of the text escaped the same way, so a line never breaks).
std::string format_line(const Record& record);

/// The line as a log file holds it: the same without the target
/// (`2026-12-12 09:01:02.123456 DEBUG Actor{id=3 label="sources"}: text`).
std::string format_file_line(const Record& record);

/// `text` in double quotes, with quotes, backslashes and control characters
/// escaped (`\n`, `\r`, `\t`, `\0`, others as `\u{1b}`) as text fields are
/// written: the debug form of a string, one line whatever it holds.
std::string debug_quoted(std::string_view text);

}  // namespace orvane::log
