// The text of one line.
#include "orvane/logging/record.hpp"

#include <cstdio>
#include <ctime>
#include <string_view>
#include <type_traits>

#include "local_time.hpp"

namespace orvane::log {
namespace {

// Turns a record into one line of text, built front to back in a single string that the helpers
// append to: time, level, spans, target if wanted, then the message. The two public line functions
// share format() and differ only in whether the target appears. Nothing is kept between calls. The
// line end is not added here.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds down even before 1970, so the fraction stays within 0 to 999999: a quarter second
  // before the epoch gives -1 s and 750000 µs, where truncation would give a negative fraction.
  const auto whole = floor<seconds>(time);
  const auto micros = duration_cast<microseconds>(time - whole).count();
  const std::tm tm = detail::local_time(system_clock::to_time_t(whole));
  char buf[48];
  // strftime's count leaves out the terminating null, so the fraction overwrites it: 19
  // characters, then 7 more.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  n += static_cast<std::size_t>(std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(micros)));
  out.append(buf, n);
}

void append_level(std::string& out, Level level) {
  const auto name = to_string(level);
  // Right-aligns to five columns, "INFO" becoming " INFO". The test also keeps the unsigned
  // subtraction from wrapping on a longer name.
  if (name.size() < 5) out.append(5 - name.size(), ' ');
  out.append(name);
}

// Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
// count as control characters.
bool is_control(char c) noexcept { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

void append_control(std::string& out, char c) {
  switch (c) {
    case '\n': out.append("\\n"); break;
    case '\r': out.append("\\r"); break;
    case '\t': out.append("\\t"); break;
    case '\0': out.append("\\0"); break;
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out.append(buf);
    }
  }
}

// Control characters escaped, everything else as it is: a text from outside
// (a path, a file, a packet) can neither break its record apart nor forge one.
void append_text(std::string& out, std::string_view text) {
  // Start of the run not yet copied. For "a\nb" the loop appends "a" and the escape, sets this to
  // 2, and the tail adds "b".
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_control(text[i])) continue;
    out.append(text.substr(plain, i - plain));
    append_control(out, text[i]);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

// Quoted, with quotes, backslashes and control characters escaped, so a field
// value cannot break the line apart.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (is_control(c)) {
      append_control(out, c);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void append_span(std::string& out, const SpanRecord& span) {
  out.append(span.name);
  if (!span.fields.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& field : span.fields) {
      if (!first) out.push_back(' ');
      first = false;
      out.append(field.name);
      out.push_back('=');
      std::visit(
          [&out](const auto& v) {
            // Strings are quoted and other values go through std::to_string, giving for example
            // Actor{id=4 label="sdk"}: with the closing colon.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
              append_quoted(out, v);
            } else {
              out.append(std::to_string(v));
            }
          },
          field.value);
    }
    out.push_back('}');
  }
  out.push_back(':');
}

std::string format(const Record& record, bool with_target) {
  std::string out;
  out.reserve(64 + record.target.size() + record.text.size());
  append_timestamp(out, record.time);
  out.push_back(' ');
  append_level(out, record.level);
  out.push_back(' ');
  for (const auto& span : record.spans) append_span(out, span);
  // Nested spans join as "Run:Actor:", so one space after the last sets them off, and a record
  // without spans gets no extra space.
  if (!record.spans.empty()) out.push_back(' ');
  if (with_target) {
    out.append(record.target);
    out.append(": ");
  }
  append_text(out, record.text);
  return out;
}

}  // namespace

std::string format_line(const Record& record) { return format(record, true); }

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string format_file_line(const Record& record) { return format(record, false); }

}  // namespace orvane::log
