// The only translation unit of the configuration helpers that runs the TOML
// parser; the error texts of type and range errors are formed here.
#include "orvane/config/toml.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <sstream>
#include <vector>

#include "config/reader_limits.hpp"
#include "orvane/logging/record.hpp"

namespace orvane::config {

namespace {

// The name the TOML library gives the text; it shows in none of our messages.
constexpr const char* kTextName = "configuration text";

// Gives nothing for a value that has no place in a text, so that an error about it carries no
// position.
std::optional<TextPosition> position_from(const toml::source_location& loc) {
  // A value built in code has an empty region whose line reads "unknown line".
  if (loc.region() == 0 && loc.line_str() == "unknown line") return std::nullopt;
  // The same helper shapes positions from the pre-pass and from the library, so both drop a
  // carriage return and a byte order mark alike.
  return detail::make_position(loc.line(), loc.column(), loc.line_str());
}

// The first line of the library's message, without its "[error] " and
// "toml::function: " prefixes; the position is reported separately.
std::string reader_reason(std::string_view what) {
  // Without a newline find gives npos, and substr then takes the whole message.
  std::string_view first = what.substr(0, what.find('\n'));
  if (first.starts_with("[error] ")) first.remove_prefix(8);
  if (first.starts_with("toml::")) {
    // Starts behind the six characters of "toml::" and runs over the function name. From
    // "toml::parse_key: bad key" the name, the colon and the blank go, and "bad key" stays.
    std::size_t k = 6;
    while (k < first.size() && (std::isalnum(static_cast<unsigned char>(first[k])) || first[k] == '_')) ++k;
    first.remove_prefix(k);
    if (first.starts_with(':')) first.remove_prefix(1);
  }
  while (!first.empty() && first.front() == ' ') first.remove_prefix(1);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\r')) first.remove_suffix(1);
  // A message that was nothing but prefixes and blanks still yields a reason, so no error is left
  // without words.
  return first.empty() ? std::string("invalid TOML") : std::string(first);
}

// An integer literal read exactly: its sign and its magnitude in decimal.
struct Literal {
  bool negative = false;
  std::string magnitude;  // no leading zeros; "0" for zero
};

// Converts a literal of any length to decimal by long multiplication, so values beyond 64 bits
// stay exact. Gives nothing for a foreign character, a digit too large for the base, or a text
// without digits.
std::optional<Literal> read_literal(std::string_view text) {
  Literal literal;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    literal.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // The size test keeps a bare "0x" in base 10, where its x is then refused as a foreign
  // character.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  }
  // For 0xff the first digit turns {0} into {5, 1}, which is 15. The second computes 5 * 16 + 15 =
  // 95, keeps 5 and carries 9, then 1 * 16 + 9 = 25, keeps 5 and carries 2, giving {5, 5, 2},
  // which is 255.
  std::vector<unsigned> digits{0};  // decimal, least significant first
  bool any = false;
  for (const char ch : text) {
    if (ch == '_') continue;
    unsigned d = 0;
    if (ch >= '0' && ch <= '9') d = static_cast<unsigned>(ch - '0');
    else if (ch >= 'a' && ch <= 'f') d = static_cast<unsigned>(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'F') d = static_cast<unsigned>(ch - 'A' + 10);
    else return std::nullopt;
    // Letters count as 10 to 15 in every base, so this test is what refuses the e of "1e5" in a
    // decimal literal.
    if (d >= base) return std::nullopt;
    any = true;
    // With decimal digits up to 9 and a base up to 16, a product is at most 9 * 16 + 15 = 159, so
    // the carry never exceeds 15 and nothing overflows.
    unsigned carry = d;
    for (unsigned& x : digits) {
      const unsigned v = x * base + carry;
      x = v % 10;
      carry = v / 10;
    }
    // The remaining carry may have two digits: 15 appends 5 and then 1.
    for (; carry != 0; carry /= 10) digits.push_back(carry % 10);
  }
  if (!any) return std::nullopt;
  while (digits.size() > 1 && digits.back() == 0) digits.pop_back();
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) literal.magnitude += static_cast<char>('0' + *it);
  // Zero has one form, so -0 and 0 give equal literals.
  if (literal.magnitude == "0") literal.negative = false;
  return literal;
}

// Cuts the value's own characters out of its source line. In "handle = 42" the value has column 10
// and region 2, so the cut starts at index 9 and is two characters long. A value without a usable
// place in a text gives nothing, and callers then trust the stored number.
std::optional<Literal> literal_of(const TomlValue& value) {
  const toml::source_location loc = value.location();
  if (loc.region() == 0) return std::nullopt;
  const std::string& line = loc.line_str();
  // Column 0 must be ruled out first, since column - 1 would wrap around. The sum is formed in
  // size_t, and a region that runs past the line's end is refused before substr sees it.
  if (loc.column() == 0 || loc.column() - 1 + std::size_t{loc.region()} > line.size()) return std::nullopt;
  return read_literal(std::string_view(line).substr(loc.column() - 1, loc.region()));
}

// Compares decimal strings, which works because the magnitude has no leading zeros: the shorter
// one is smaller, and equal lengths compare digit by digit. The negative side reaches one further,
// so 9223372036854775808 fits only with a minus.
bool fits_int64(const Literal& literal) {
  const std::string_view limit = literal.negative ? "9223372036854775808" : "9223372036854775807";
  if (literal.magnitude.size() != limit.size()) return literal.magnitude.size() < limit.size();
  return literal.magnitude <= limit;
}

std::string format_floating(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // The shortest form of a double that reads back unchanged is far below 64 characters, so
  // to_chars cannot run out of room here.
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, x).ptr;
  std::string text(buffer, end);
  // Keeps a whole number recognisable as a float: 2 becomes 2.0, while 1e+30 already shows it by
  // its exponent.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

template <class T>
std::string streamed(const T& t) {
  std::ostringstream out;
  out << t;
  return out.str();
}

// A basic string on one line, every character that needs it escaped.
std::string toml_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// A key with a dot has to be quoted, or "a.b" would read back as key b inside table a. The empty
// key is quoted too, since TOML has no bare form for it.
std::string toml_key(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  return bare ? std::string(key) : toml_quoted(key);
}

bool is_array_of_tables(const TomlValue& value) {
  // all_of is true for an empty array. Without this test write_contents would treat one as an
  // array of tables, write no header for it and lose the key.
  if (!value.is_array() || value.as_array().empty()) return false;
  const auto& array = value.as_array();
  return std::all_of(array.begin(), array.end(), [](const TomlValue& v) { return v.is_table(); });
}

// A value written inline; arrays put each element on its own line so that
// lines stay short.
void write_inline(std::string& out, const TomlValue& value) {
  switch (value.type()) {
    case toml::value_t::string:
      // Strings do not go to the library's writer, so a long one stays on a single line.
      out += toml_quoted(value.as_string().str);
      return;
    case toml::value_t::array: {
      out += "[\n";
      for (const TomlValue& element : value.as_array()) {
        write_inline(out, element);
        // TOML allows the comma after an array's last element, so no element needs special
        // treatment.
        out += ",\n";
      }
      out += "]";
      return;
    }
    case toml::value_t::table: {
      out += "{";
      bool first = true;
      // An inline table gets its separators before the second and later entries, because TOML 1.0
      // allows no trailing comma there.
      for (const auto& [key, element] : value.as_table()) {
        out += first ? " " : ", ";
        first = false;
        out += toml_key(key) + " = ";
        write_inline(out, element);
      }
      out += first ? "}" : " }";
      return;
    }
    default:
      // Scalars: the library's own spelling, which it reads back.
      out += toml::format(value);
      return;
  }
}

// Declared ahead because write_table and write_contents call each other, once per level of nested
// tables.
void write_contents(std::string& out, const std::string& path, const TomlTable& table);

// A table under `path`: its plain keys, then its tables and arrays of tables
// under headers, each written once (the library's writer tries both forms at
// every level and takes time exponential in the depth).
void write_table(std::string& out, const std::string& path, const TomlTable& table, bool array_element) {
  // The empty path is the root table, which has no header in TOML.
  if (!path.empty()) out += (array_element ? "[[" : "[") + path + (array_element ? "]]\n" : "]\n");
  write_contents(out, path, table);
}

// Needs two passes: a key written after a header belongs to that header's table, so the plain keys
// must all be out before the first subtable starts.
void write_contents(std::string& out, const std::string& path, const TomlTable& table) {
  for (const auto& [key, value] : table) {
    if (value.is_table() || is_array_of_tables(value)) continue;
    out += toml_key(key) + " = ";
    write_inline(out, value);
    out += "\n";
  }
  for (const auto& [key, value] : table) {
    // The path holds keys that are already quoted where needed, so key b.c under a gives a."b.c"
    // and stays two levels.
    const std::string sub = path.empty() ? toml_key(key) : path + "." + toml_key(key);
    if (value.is_table()) {
      write_table(out, sub, value.as_table(), false);
    } else if (is_array_of_tables(value)) {
      for (const TomlValue& element : value.as_array()) write_table(out, sub, element.as_table(), true);
    }
  }
}

}  // namespace

std::string format_toml_text(const TomlTable& table) {
  std::string out;
  write_table(out, "", table, false);
  return out;
}

// Writes no header for the path itself: the table's plain keys fall under whatever header precedes
// this text. Subtables do carry the full path, so path {a, b} with a subtable c gives [a.b.c].
std::string format_toml_contents(std::span<const std::string> path, const TomlTable& table) {
  std::string dotted;
  for (const std::string& key : path) dotted += (dotted.empty() ? "" : ".") + toml_key(key);
  std::string out;
  write_contents(out, dotted, table);
  return out;
}

std::string format_toml_value(const TomlValue& value) {
  std::string out;
  write_inline(out, value);
  return out;
}

// The limits must be checked before the library sees the text, since some of what they refuse
// would crash the parser instead of raising an error that could be caught below.
Result<TomlValue, ConfigParseError> parse_toml_text(std::string_view text, IntegerRange range) {
  if (auto refused = detail::check_reader_limits(text, range)) return err(std::move(*refused));
  try {
    std::istringstream in{std::string(text)};
    // The ordered map keeps the keys in the order of the text, so a table that is parsed and
    // written again does not get shuffled.
    return toml::parse<toml::discard_comments, tsl::ordered_map>(in, kTextName);
  } catch (const std::bad_alloc&) {
    // bad_alloc is a std::exception as well. Caught further down, running out of memory would be
    // reported as a mistake in the text.
    throw;
  } catch (const toml::exception& e) {
    // This handler has to precede the std::exception one, which would catch the same errors and
    // drop their location.
    return err(ConfigParseError(reader_reason(e.what()), position_from(e.location())));
  } catch (const std::exception& e) {
    return err(ConfigParseError(reader_reason(e.what())));
  }
}

std::optional<TextPosition> position_of(const TomlValue& value) { return position_from(value.location()); }

ConfigParseError error_at(const TomlValue& value, std::string reason) {
  return ConfigParseError(std::move(reason), position_of(value));
}

std::string describe_value(const TomlValue& value) {
  switch (value.type()) {
    case toml::value_t::boolean:
      return std::string("boolean `") + (value.as_boolean() ? "true" : "false") + "`";
    case toml::value_t::integer:
      // Goes through integer_text because the stored number may be a clamped one.
      return "integer `" + integer_text(value) + "`";
    case toml::value_t::floating:
      return "floating point `" + format_floating(value.as_floating()) + "`";
    case toml::value_t::string:
      return "string " + log::debug_quoted(value.as_string().str);
    case toml::value_t::offset_datetime:
      return "datetime `" + streamed(value.as_offset_datetime()) + "`";
    case toml::value_t::local_datetime:
      return "datetime `" + streamed(value.as_local_datetime()) + "`";
    case toml::value_t::local_date:
      return "datetime `" + streamed(value.as_local_date()) + "`";
    case toml::value_t::local_time:
      return "datetime `" + streamed(value.as_local_time()) + "`";
    case toml::value_t::array:
      return "sequence";
    case toml::value_t::table:
      return "map";
    case toml::value_t::empty:
      break;
  }
  return "unit value";
}

ConfigParseError invalid_type(const TomlValue& found, std::string_view expected) {
  return error_at(found, "invalid type: " + describe_value(found) + ", expected " + std::string(expected));
}

// Gives nothing when the number held is not the one written. Under the unsigned range
// 9223372036854775808 is stored as 9223372036854775807; its literal does not fit, so the caller
// learns that the stored value is wrong.
std::optional<std::int64_t> exact_integer(const TomlValue& value) {
  if (!value.is_integer()) return std::nullopt;
  const std::int64_t x = value.as_integer();
  if (x != std::numeric_limits<std::int64_t>::max() && x != std::numeric_limits<std::int64_t>::min()) return x;
  // Only the limits can stand for a clamped literal.
  const auto literal = literal_of(value);
  // A limit without a literal, as in a value built in code, is taken at face value.
  if (!literal || fits_int64(*literal)) return x;
  return std::nullopt;
}

// The value must hold an integer, which the callers establish first. For 0xffffffffffffffff the
// text comes from the literal and reads 18446744073709551615, in decimal whatever base was
// written.
std::string integer_text(const TomlValue& value) {
  if (const auto x = exact_integer(value)) return std::to_string(*x);
  const auto literal = literal_of(value);
  if (!literal) return std::to_string(value.as_integer());
  return (literal->negative ? "-" : "") + literal->magnitude;
}

// Both bounds are inclusive. A value of another type is reported as an invalid type, an integer
// outside the bounds as an invalid value.
Result<std::int64_t, ConfigParseError> read_integer(const TomlValue& value, std::int64_t min, std::int64_t max,
                                                    std::string_view expected) {
  if (!value.is_integer()) return err(invalid_type(value, expected));
  const auto x = exact_integer(value);
  // The empty case is tested first and refuses a clamped literal even when max is the largest
  // int64.
  if (!x || *x < min || *x > max) {
    return err(error_at(value, "invalid value: integer `" + integer_text(value) + "`, expected " + std::string(expected)));
  }
  return *x;
}

// Takes the stored number while it is exact and turns to the literal only above the signed range.
// 0x8000000000000000 is stored as the signed maximum, its magnitude reads 9223372036854775808, and
// from_chars turns that into 2^63.
std::optional<std::uint64_t> exact_unsigned(const TomlValue& value) {
  if (const auto x = exact_integer(value)) {
    if (*x < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*x);
  }
  // Beyond the signed range the library holds a clamped value: the literal
  // has the true one.
  if (!value.is_integer() || value.as_integer() != std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  const auto literal = literal_of(value);
  if (!literal || literal->negative) return std::nullopt;
  std::uint64_t x = 0;
  const char* first = literal->magnitude.data();
  const char* last = first + literal->magnitude.size();
  const auto [end, ec] = std::from_chars(first, last, x);
  // A magnitude of 2^64 or more makes from_chars report an error, which ends as no value instead
  // of a wrapped one.
  if (ec != std::errc() || end != last) return std::nullopt;
  return x;
}

Result<std::uint64_t, ConfigParseError> read_unsigned(const TomlValue& value, std::string_view expected) {
  if (!value.is_integer()) return err(invalid_type(value, expected));
  const auto x = exact_unsigned(value);
  if (!x) {
    return err(error_at(value, "invalid value: integer `" + integer_text(value) + "`, expected " + std::string(expected)));
  }
  return *x;
}

// Nothing is converted: the integer 1 and the string "true" are both type errors.
Result<bool, ConfigParseError> read_bool(const TomlValue& value) {
  if (!value.is_boolean()) return err(invalid_type(value, "a boolean"));
  return value.as_boolean();
}

Result<std::string, ConfigParseError> read_string(const TomlValue& value) {
  if (!value.is_string()) return err(invalid_type(value, "a string"));
  return value.as_string().str;
}

}  // namespace orvane::config
