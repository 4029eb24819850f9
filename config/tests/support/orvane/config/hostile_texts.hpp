// Configuration texts that the TOML library mishandles (reads past its
// buffer, overflows the stack or a signed integer, clamps, or takes seconds
// to minutes on), with what the one entry point says about them. Every reader's tests
// run them; the fuzz corpora hold the same texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::config::testing {

// A count of zero gives an empty string. Reserving first avoids repeated reallocation for the
// texts with up to 100,000 copies.
inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

/// "k0 = 0, k1 = 1, ..." with `n` keys.
inline std::string keys_in_line(std::size_t n) {
  std::string out;
  // The comma goes before every key but the first, because an inline table may not end with one.
  // The number makes the keys distinct, so a text built from them is not refused for duplicates.
  for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "k" : ", k") + std::to_string(i) + " = " + std::to_string(i);
  return out;
}

// Entries are filled in by position, so the order of the fields matters. The last one has a
// default and can be left out.
struct HostileText {
  // Shown as the trace of a failing case, since the text itself may be huge or hold invalid bytes.
  std::string name;
  std::string text;
  std::string reason;  ///< the entry point's refusal
  std::uint32_t line;  ///< where it is reported
  // Lines and columns count from 1. In a.a.a the dots stand on even columns, so 128 is the 64th
  // dot, and a leading [ or [[ moves it to 129 or 130. After "a = " the 64th bracket is in column
  // 4 + 64 = 68.
  std::uint32_t column;
  /// The refusal for `IntegerRange::Unsigned64` where it differs; "" when the
  /// text passes there (its literal lies from 2^63 to 2^64 - 1).
  std::optional<std::string> unsigned_reason = std::nullopt;
};

// Several texts are broken in a second way, such as arrays that are never closed or junk after a
// number. They show that the limit is reported before any syntax error. A text with too much work
// on a line is reported at column 1 of that line.
inline std::vector<HostileText> hostile_texts() {
  // In a C++ literal a hex escape swallows all hex digits that follow it, so the character after a
  // raw byte must not be one. Here a quote, a dot, a blank or another escape follows.
  return {
      {"a literal string holding byte 0x89", "'\x89'", "not valid UTF-8", 1, 2},
      {"a file path holding byte 0xff", "[[source]]\ntype = 'file'\npath = '/data/\xff.pcap'\n", "not valid UTF-8", 3,
       15},
      {"a key holding an encoded surrogate", "[zenth]\nhandle = 1\n\xED\xA0\x80 = 2\n", "not valid UTF-8", 3, 1},
      {"a truncated sequence at the end", "a = 'x'\n\xE2\x82", "not valid UTF-8", 2, 1},
      {"10,000 nested arrays", "a = " + repeat("[", 10000), "nesting deeper than 64 levels", 1, 68},
      {"10,000 nested arrays at line start", "a = [\n" + repeat("[", 10000), "nesting deeper than 64 levels", 2, 63},
      {"10,000 nested inline tables", "a = " + repeat("{ b = ", 10000) + "1" + repeat(" }", 10000),
       "nesting deeper than 64 levels", 1, 383},
      {"20,000 dotted-key levels", "a" + repeat(".a", 19999) + " = 1\n", "nesting deeper than 64 levels", 1, 128},
      {"a 20,000-level table header", "[a" + repeat(".a", 19999) + "]\nx = 1\n", "nesting deeper than 64 levels", 1,
       129},
      {"a 20,000-level array-of-tables header", "[[a" + repeat(".a", 19999) + "]]\n",
       "nesting deeper than 64 levels", 1, 130},
      {"0b and 63 digits", "[zenth]\nhandle = 0b" + repeat("1", 63) + "\n", "binary integer longer than 62 digits", 2,
       10},
      {"0b and 63 digits with leading zeros", "a = 0b" + repeat("0", 62) + "1\n",
       "binary integer longer than 62 digits", 1, 5},
      {"0b and 63 digits followed by junk", "a = 0b" + repeat("1", 63) + "x\n", "binary integer longer than 62 digits",
       1, 5},
      {"hexadecimal 2^63", "a = 0x8000_0000_0000_0000\n", "integer out of the signed 64-bit range", 1, 5, ""},
      {"hexadecimal 2^64 - 1 in an array", "a = [1, 0xffffffffffffffff]\n", "integer out of the signed 64-bit range", 1,
       9, ""},
      {"hexadecimal overflow followed by junk", "a = 0x1" + repeat("0", 16) + "g\n",
       "integer out of the signed 64-bit range", 1, 5, "integer out of the 64-bit range"},
      {"octal 2^63", "a = 0o1_000_000_000_000_000_000_000\n", "integer out of the signed 64-bit range", 1, 5, ""},
      {"octal in an inline table", "a = { b = 0o7777777777777777777777 }\n", "integer out of the signed 64-bit range",
       1, 11, "integer out of the 64-bit range"},
      {"decimal 2^63", "[zenth]\nhandle = 9223372036854775808\n", "integer out of the signed 64-bit range", 2, 10, ""},
      {"decimal -2^63 - 1", "a = -9223372036854775809\n", "integer out of the signed 64-bit range", 1, 5,
       "integer out of the 64-bit range"},
      {"decimal 2^64 - 1 with a plus", "a = +18_446_744_073_709_551_615 # a handle\n",
       "integer out of the signed 64-bit range", 1, 5, ""},
      {"100,000 decimal digits", "a = " + repeat("9", 100000), "integer out of the signed 64-bit range", 1, 5,
       "integer out of the 64-bit range"},
      {"5,000 keys of one inline table on one line", "a = 1\nb = {" + keys_in_line(5000) + "}\n",
       "too many keys and values on long lines", 2, 1},
      {"20,000 values on one line", "a = [" + repeat("1, ", 20000) + "]\n", "too many keys and values on long lines",
       1, 1},
  };
}

}  // namespace orvane::config::testing
