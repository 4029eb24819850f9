#include "config/reader_limits.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "orvane/config/config_text.hpp"
#include "orvane/runtime/utf8_text.hpp"

namespace orvane::config::detail {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Index just past the string opening at text[i]. An unterminated string ends
// at its line break: the reader stops there with its own error.
std::size_t skip_string(std::string_view text, std::size_t i) {
  const char quote = text[i];
  const bool escapes = quote == '"';
  const std::string triple(3, quote);
  if (text.substr(i, 3) == triple) {
    std::size_t j = i + 3;
    while (j < text.size()) {
      if (escapes && text[j] == '\\') {
        j += 2;
        continue;
      }
      if (text.substr(j, 3) == triple) {
        j += 3;
        // One or two more quotes are still content ("""a"""" ends with a quote).
        for (int k = 0; k < 2 && j < text.size() && text[j] == quote; ++k) ++j;
        return j;
      }
      ++j;
    }
    return text.size();
  }
  std::size_t j = i + 1;
  while (j < text.size() && text[j] != '\n') {
    if (escapes && text[j] == '\\') {
      j += 2;
      continue;
    }
    if (text[j] == quote) return j + 1;
    ++j;
  }
  return std::min(j, text.size());
}

// The library's work per key, against 1 per value: each key costs it failed
// attempts at quoted keys whose error messages copy the whole line.
constexpr std::uint64_t kKeyWork = 32;
// The most work allowed for a text, about two seconds in a sanitizer build:
// twice what the calibrator's settings text needs at most (two lines of 4096
// values of up to 7 bytes each, about 120 million each).
constexpr std::uint64_t kMaxWork = std::uint64_t{1} << 28;

// A character that may continue a bare value: a number, date, time or word.
bool in_value_token(char c) { return is_bare(c) || c == '+' || c == '.' || c == ':'; }

// What may follow a decimal integer; anything else makes it part of a float,
// a date or a time, or makes the text malformed.
bool ends_decimal(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#';
}

unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

struct Number {
  std::size_t end;  // just past what was looked at
  std::optional<std::string> refused;
};

// Reads the number starting at text[i] as the TOML library's lexer would:
// an optional sign and decimal digits, or 0x, 0o or 0b and digits of that
// base, with single underscores between digits. Binary, octal and
// hexadecimal digits are converted by the library whatever follows them, so
// they are checked whatever follows; decimal digits only when they end the
// value.
Number scan_number(std::string_view text, std::size_t i, IntegerRange range) {
  std::size_t j = i;
  bool negative = false;
  bool signed_literal = false;
  if (text[j] == '+' || text[j] == '-') {
    negative = text[j] == '-';
    signed_literal = true;
    ++j;
  }
  unsigned base = 10;
  if (!signed_literal && j + 1 < text.size() && text[j] == '0') {
    const char prefix = text[j + 1];
    base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : prefix == 'b' ? 2 : 10;
    if (base != 10) j += 2;
  }
  // Magnitudes up to 2^63 for a negative literal; 2^63 - 1 or 2^64 - 1 otherwise.
  const std::uint64_t limit = negative                          ? std::uint64_t{1} << 63
                              : range == IntegerRange::Unsigned64 ? ~std::uint64_t{0}
                                                                  : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  bool too_large = false;
  std::size_t digits = 0;
  for (; j < text.size(); ++j) {
    if (text[j] == '_' && digits > 0 && j + 1 < text.size() && digit_value(text[j + 1]) < base) continue;
    const unsigned d = digit_value(text[j]);
    if (d >= base) break;
    ++digits;
    if (too_large || magnitude > (limit - d) / base) {
      too_large = true;
    } else {
      magnitude = magnitude * base + d;
    }
  }
  if (digits == 0) return {j, std::nullopt};
  if (base == 2 && digits > static_cast<std::size_t>(kMaxBinaryDigits)) {
    return {j, "binary integer longer than " + std::to_string(kMaxBinaryDigits) + " digits"};
  }
  if (base == 10 && j < text.size() && !ends_decimal(text[j])) return {j, std::nullopt};
  if (too_large) {
    return {j, std::string(range == IntegerRange::Unsigned64 ? "integer out of the 64-bit range"
                                                             : "integer out of the signed 64-bit range")};
  }
  return {j, std::nullopt};
}

std::uint32_t narrow(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

TextPosition make_position(std::uint32_t line, std::uint32_t column, std::string line_text) {
  if (!line_text.empty() && line_text.back() == '\r') line_text.pop_back();
  if (line == 1 && line_text.starts_with(kBom)) {
    line_text.erase(0, kBom.size());
    column = column > kBom.size() ? column - static_cast<std::uint32_t>(kBom.size()) : 1;
  }
  return TextPosition{line, column, std::move(line_text)};
}

TextPosition position_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
  const std::size_t start = offset == 0 ? 0 : text.rfind('\n', offset - 1) + 1;  // npos + 1 == 0
  const std::size_t end = std::min(text.find('\n', offset), text.size());
  return make_position(narrow(line), narrow(offset - start + 1), std::string(text.substr(start, end - start)));
}

std::optional<ConfigParseError> check_reader_limits(std::string_view text, IntegerRange range) {
  if (const std::size_t bad = first_invalid_utf8(text); bad != std::string_view::npos) {
    // The line is left out: its bytes would carry the invalid sequence into
    // every log line and message that shows the error.
    TextPosition at = position_at(text, bad);
    at.line_text.clear();
    return ConfigParseError("not valid UTF-8", std::move(at));
  }

  // What the scan needs of TOML's grammar: strings and comments hide
  // everything; keys (before `=` and in headers) add a level per dot; arrays
  // and inline tables open levels until they close.
  enum class Mode { Key, Header, AfterHeader, Value };
  struct Frame {
    bool inline_table;
    int levels;
  };
  std::vector<Frame> frames;
  int header = 0;    // levels of the last [table] or [[array]] header
  int open = 0;      // levels of the open arrays and inline tables
  int segments = 1;  // levels of the key being read, or of the key whose value is read
  bool line_start = true;
  Mode mode = Mode::Key;

  // The library's work on a line grows with the line's length times the keys
  // and values on it (each one rescans or copies the whole line); the text's
  // work is the sum over its lines.
  std::uint64_t work = 0;
  std::size_t line_begin = 0;
  std::uint64_t keys = 0;
  std::uint64_t values = 0;
  const auto end_line = [&](std::size_t end) -> std::optional<ConfigParseError> {
    const std::uint64_t per_byte = kKeyWork * keys + values;
    const std::uint64_t length = end - line_begin;
    if (per_byte != 0 && length > (kMaxWork - work) / per_byte) {
      return ConfigParseError("too many keys and values on long lines", position_at(text, line_begin));
    }
    work += length * per_byte;
    keys = 0;
    values = 0;
    return std::nullopt;
  };

  const auto too_deep = [&](std::size_t at) -> std::optional<ConfigParseError> {
    if (header + open + segments <= kMaxNesting) return std::nullopt;
    return ConfigParseError("nesting deeper than " + std::to_string(kMaxNesting) + " levels", position_at(text, at));
  };
  const auto close = [&] {
    if (frames.empty()) return;  // unbalanced: the reader reports it
    open -= frames.back().levels;
    frames.pop_back();
    mode = Mode::Value;
    segments = 0;
  };

  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const std::size_t end = skip_string(text, i);
      // A multi-line string ends the line it starts on and starts the line
      // it ends on.
      if (const std::size_t first_break = text.find('\n', i); first_break < end) {
        if (auto e = end_line(first_break)) return e;
        line_begin = text.rfind('\n', end - 1) + 1;
      }
      i = end;
      line_start = false;
      continue;
    }
    if (c == '#') {
      i = std::min(text.find('\n', i), text.size());
      continue;
    }
    if (c == '\n') {
      if (auto e = end_line(i)) return e;
      line_begin = i + 1;
      if (frames.empty()) {
        mode = Mode::Key;
        segments = 1;
        line_start = true;
      }
      ++i;
      continue;
    }
    const bool blank = c == ' ' || c == '\t' || c == '\r';
    switch (mode) {
      case Mode::Key:
        if (c == '[' && frames.empty() && line_start) {
          mode = Mode::Header;
          header = 0;
          segments = 1;
          ++keys;
        } else if (c == '.') {
          ++segments;
          ++keys;
          if (auto e = too_deep(i)) return e;
        } else if (c == '=') {
          mode = Mode::Value;
          ++keys;
          ++values;
        } else if (c == '}') {
          close();
        }
        break;
      case Mode::Header:
        if (c == '.') {
          ++segments;
          ++keys;
          if (auto e = too_deep(i)) return e;
        } else if (c == ']') {
          header = segments;
          segments = 0;
          mode = Mode::AfterHeader;
        }
        break;
      case Mode::AfterHeader:
        break;
      case Mode::Value:
        if (c == '[' || c == '{') {
          // An inline table stands where its key ends; array elements stand
          // one level below the array, as dotted keys would place them.
          const int levels = c == '{' ? segments : segments + 1;
          frames.push_back(Frame{c == '{', levels});
          open += levels;
          segments = c == '{' ? 1 : 0;
          mode = c == '{' ? Mode::Key : Mode::Value;
          if (c == '[') ++values;
          if (auto e = too_deep(i)) return e;
        } else if (c == ']' || c == '}') {
          close();
        } else if (c == ',') {
          const bool in_table = !frames.empty() && frames.back().inline_table;
          mode = in_table ? Mode::Key : Mode::Value;
          segments = in_table ? 1 : 0;
          if (!in_table) ++values;
        } else if (((c >= '0' && c <= '9') || c == '+' || c == '-') && (i == 0 || !in_value_token(text[i - 1]))) {
          const Number number = scan_number(text, i, range);
          if (number.refused) return ConfigParseError(*number.refused, position_at(text, i));
          i = number.end;
          line_start = false;
          continue;
        }
        break;
    }
    if (!blank) line_start = false;
    ++i;
  }
  if (auto e = end_line(text.size())) return e;
  return std::nullopt;
}

}  // namespace orvane::config::detail
