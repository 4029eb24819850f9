/*
 * Scans configuration text once, character by character, for two limits: how deeply tables and
 * arrays nest, and how many digits a binary integer has. The scan is not a full TOML parser: it
 * tracks just enough state to tell keys, headers and values apart, and leaves syntax errors to the
 * reader. The first excess found ends it with an error whose position is worked out from the byte
 * offset, so line and column are computed only on failure.
 */
#include "config/reader_limits.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "orvane/config/toml.hpp"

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
  // Only double-quoted strings have escapes; in a single-quoted one a backslash is plain content
  // and cannot hide the closing quote.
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
  // An escape skips two characters, so a backslash at the very end of the text would leave j one
  // past it.
  return std::min(j, text.size());
}

// Clamps to the largest 32-bit value, where a plain cast would wrap round to a small, misleading
// position.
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
  // The search starts before the offset, so a line break at the offset still belongs to the line
  // it ends. Offset 0 is handled apart because subtracting 1 would wrap and search the whole text.
  const std::size_t start = offset == 0 ? 0 : text.rfind('\n', offset - 1) + 1;  // npos + 1 == 0
  const std::size_t end = std::min(text.find('\n', offset), text.size());
  return make_position(narrow(line), narrow(offset - start + 1), std::string(text.substr(start, end - start)));
}

std::optional<ConfigParseError> check_reader_limits(std::string_view text) {
  // What the scan needs of TOML's grammar: strings and comments hide
  // everything; keys (before `=` and in headers) add a level per dot; arrays
  // and inline tables open levels until they close.
  enum class Mode { Key, Header, AfterHeader, Value };
  struct Frame {
    // Decides what follows a comma: another key in an inline table, another value in an array.
    bool inline_table;
    // What opening this bracket added to `open`, key levels included, so that closing it takes off
    // the same amount.
    int levels;
  };
  std::vector<Frame> frames;
  int header = 0;    // levels of the last [table] or [[array]] header
  int open = 0;      // levels of the open arrays and inline tables
  int segments = 1;  // levels of the key being read, or of the key whose value is read
  bool line_start = true;
  Mode mode = Mode::Key;

  // Exactly kMaxNesting levels still pass. The three counters never cover the same level twice: a
  // key's levels move from `segments` into `open` when its value opens a bracket.
  const auto too_deep = [&](std::size_t at) -> std::optional<ConfigParseError> {
    if (header + open + segments <= kMaxNesting) return std::nullopt;
    return ConfigParseError("nesting deeper than " + std::to_string(kMaxNesting) + " levels", position_at(text, at));
  };
  const auto close = [&] {
    if (frames.empty()) return;  // unbalanced: the reader reports it
    open -= frames.back().levels;
    frames.pop_back();
    mode = Mode::Value;
    // The closed value's key levels left with its frame; the next comma or line break starts a new
    // count.
    segments = 0;
  };

  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // Skipping the whole string keeps its dots and brackets out of the count: the key "a.b".c has
    // two levels, not three.
    if (c == '"' || c == '\'') {
      i = skip_string(text, i);
      line_start = false;
      continue;
    }
    if (c == '#') {
      // Stops at the line break, not past it, so that the branch below still ends the line.
      i = std::min(text.find('\n', i), text.size());
      continue;
    }
    if (c == '\n') {
      // Inside an open array or inline table a line break ends nothing, so the mode and key levels
      // carry over.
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
        } else if (c == '.') {
          ++segments;
          if (auto e = too_deep(i)) return e;
        } else if (c == '=') {
          // The key's levels stay in `segments`, because a bracket opened by the value lies
          // beneath them.
          mode = Mode::Value;
        } else if (c == '}') {
          close();
        }
        break;
      case Mode::Header:
        if (c == '.') {
          ++segments;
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
          // The key's levels plus one for the bracket: in `a.b = [[1]]` the first bracket adds 3
          // and the second, with no key of its own, adds 1, so `open` reaches 4.
          const int levels = segments + 1;
          frames.push_back(Frame{c == '{', levels});
          open += levels;
          segments = c == '{' ? 1 : 0;
          mode = c == '{' ? Mode::Key : Mode::Value;
          if (auto e = too_deep(i)) return e;
        } else if (c == ']' || c == '}') {
          close();
        } else if (c == ',') {
          const bool in_table = !frames.empty() && frames.back().inline_table;
          mode = in_table ? Mode::Key : Mode::Value;
          segments = in_table ? 1 : 0;
        } else if (c == '0' && i + 1 < text.size() && text[i + 1] == 'b' && (i == 0 || !is_bare(text[i - 1]))) {
          std::size_t j = i + 2;
          int digits = 0;
          for (; j < text.size() && (text[j] == '0' || text[j] == '1' || text[j] == '_'); ++j) {
            if (text[j] != '_') ++digits;
          }
          if (digits > kMaxBinaryDigits) {
            return ConfigParseError("binary integer longer than " + std::to_string(kMaxBinaryDigits) + " digits",
                                    position_at(text, i));
          }
          i = j;
          line_start = false;
          continue;
        }
        break;
    }
    if (!blank) line_start = false;
    ++i;
  }
  return std::nullopt;
}

}  // namespace orvane::config::detail
