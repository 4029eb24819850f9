// The shared TOML helpers: the limits checked before parsing, how values are
// named in type errors, and integers read exactly.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <orvane/config/toml.hpp>

namespace orvane {
namespace {

// Returns an empty string when n is zero or negative, which dotted_key(1) relies on to yield a
// plain "a = 1".
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// For n = 3 this gives "a = [[[1]]]". The tests accept kMaxNesting - 1 brackets and refuse
// kMaxNesting, so the key in front takes up one level as well.
std::string nested_arrays(int n) { return "a = " + repeat("[", n) + "1" + repeat("]", n) + "\n"; }
std::string nested_inline_tables(int n) { return "a = " + repeat("{ b = ", n) + "1" + repeat(" }", n) + "\n"; }
// Here n counts key segments, so n = 3 gives "a.a.a = 1". Exactly kMaxNesting segments still pass.
std::string dotted_key(int n) { return "a" + repeat(".a", n - 1) + " = 1\n"; }
// The x below the header adds a level to its n segments, which is why the accepted case uses
// kMaxNesting - 1.
std::string header_key(int n) { return "[a" + repeat(".a", n - 1) + "]\nx = 1\n"; }
// The leading 1 makes every digit significant, so digits = 4 gives 0b1000. digits must be at least
// 1: zero would turn into a huge unsigned length in the cast.
std::string binary(int digits) { return "a = 0b1" + std::string(static_cast<std::size_t>(digits - 1), '0') + "\n"; }

TEST(TomlReader, NestingWithinTheLimitIsParsed) {
  // Besides the largest accepted depths, these texts hold many characters that only look like
  // nesting. Depth counts, not quantity: 500 sibling arrays are just two brackets deep, the dots
  // in 1.5 separate no key segments, and a quoted key full of dots is a single segment. Likewise
  // 0b inside a string starts no binary integer.
  const std::string texts[] = {
      nested_arrays(config::kMaxNesting - 1),
      nested_inline_tables(config::kMaxNesting - 1),
      dotted_key(config::kMaxNesting),
      header_key(config::kMaxNesting - 1),
      // Brackets inside strings and comments are no nesting.
      "a = '" + repeat("[{", 5000) + "'\n",
      "a = \"" + repeat("[\\\"{", 5000) + "\"\n",
      "a = \"\"\"\n" + repeat("[\"\"{", 5000) + "\"\"\"\n",
      "a = '''" + repeat("[''{", 5000) + "'''\n",
      "# " + repeat("[{", 5000) + "\na = 1\n",
      "\"" + repeat("a.", 5000) + "\" = 1\n",
      "a = [" + repeat("1.5, ", 500) + "2.5]\n",
      "a = [" + repeat("[1], ", 500) + "[2]]\n",
      binary(config::kMaxBinaryDigits),
      "a = '0b" + std::string(100, '1') + "'\n",
  };
  for (const auto& text : texts) {
    // Some texts run to tens of thousands of characters, so a failure shows only their start.
    SCOPED_TRACE(text.substr(0, 80));
    const auto parsed = config::parse_toml_text(text);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(parsed.ok()) << parsed.error().message().substr(0, 200);
  }
}

TEST(TomlReader, DeeperNestingIsRefusedBeforeParsing) {
  // Some of these texts are also broken TOML, such as the 100000 brackets that never close.
  // Expecting the nesting reason for them shows that the limit is reported ahead of any syntax
  // error. The reasons spell out 64 and 62, so they must be edited along with the constants.
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {nested_arrays(config::kMaxNesting), "nesting deeper than 64 levels"},
      {nested_arrays(100000), "nesting deeper than 64 levels"},
      {"a = " + repeat("[", 100000), "nesting deeper than 64 levels"},
      {nested_inline_tables(config::kMaxNesting), "nesting deeper than 64 levels"},
      {nested_inline_tables(100000), "nesting deeper than 64 levels"},
      {dotted_key(config::kMaxNesting + 1), "nesting deeper than 64 levels"},
      {dotted_key(100000), "nesting deeper than 64 levels"},
      {header_key(config::kMaxNesting + 1), "nesting deeper than 64 levels"},
      {"[[" + dotted_key(100000), "nesting deeper than 64 levels"},
      {"a = [{ " + dotted_key(100000) + "}]", "nesting deeper than 64 levels"},
      {binary(config::kMaxBinaryDigits + 1), "binary integer longer than 62 digits"},
      {"a = [1, 0b" + std::string(100000, '1') + "]\n", "binary integer longer than 62 digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const auto parsed = config::parse_toml_text(c.text);
    // The lines below read the error, so a text that parsed has to end the test here.
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().reason(), c.reason);
    ASSERT_TRUE(parsed.error().position().has_value());
    // Lines count from 1, and each text exceeds its limit on its first line.
    EXPECT_EQ(parsed.error().position()->line, 1u);
  }
}

TEST(TomlReader, ValuesAreNamedAsTypeErrorsNameThem) {
  // The description is made from the parsed value, not from the literal: 0xff is named as 255 and
  // 1e300 as 1e+300. Floats keep a mark of their type, so 1.0 does not turn into 1. Strings are
  // escaped again, so the single backslash of 'x\y' comes out doubled, while é stays as it is.
  const struct {
    const char* value;
    const char* described;
  } cases[] = {
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"0", "integer `0`"},
      {"-42", "integer `-42`"},
      {"1_000", "integer `1000`"},
      {"0xff", "integer `255`"},
      {"0b101", "integer `5`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e300", "floating point `1e+300`"},
      {"inf", "floating point `inf`"},
      {"-inf", "floating point `-inf`"},
      {"nan", "floating point `NaN`"},
      {R"("x")", R"(string "x")"},
      {R"('x\y')", R"(string "x\\y")"},
      {R"("q\"t\ttab\u0001\u007f")", R"(string "q\"t\ttab\u{1}\u{7f}")"},
      {R"("é")", R"(string "é")"},
      {"1979-05-27", "datetime `1979-05-27`"},
      {"[]", "sequence"},
      {"[1, 'a']", "sequence"},
      {"{}", "map"},
      {"{ a = 1 }", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto document = config::parse_toml_text(std::string("v = ") + c.value + "\n");
    ASSERT_TRUE(document.ok()) << document.error().message();
    EXPECT_EQ(config::describe_value(toml::find(document.value(), "v")), c.described);
  }
  EXPECT_EQ(config::describe_value(config::TomlValue(std::string("built"))), R"(string "built")");
}

TEST(TomlReader, IntegersAreExactOrRefused) {
  // The pairs sit on both sides of the range ends. 0x8000_0000_0000_0000 is 2^63, one above
  // INT64_MAX, and must not wrap to INT64_MIN; 0x1_0000_0000_0000_0000 is 2^64 and must not wrap
  // to 0. The digits 9223372036854775808 are valid only with their minus sign, so the range check
  // has to take the sign into account.
  const struct {
    const char* value;
    std::optional<std::int64_t> exact;  // nothing: the text is refused
  } cases[] = {
      {"9223372036854775807", INT64_MAX},
      {"0x7fff_ffff_ffff_ffff", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0x8000_0000_0000_0000", std::nullopt},
      {"0x1_0000_0000_0000_0000", std::nullopt},
      {"0o1777777777777777777777", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"123456789012345678901234567890", std::nullopt},
      {"-7", -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto document = config::parse_toml_text(std::string("v = ") + c.value + "\n");
    if (!c.exact) {
      ASSERT_FALSE(document.ok());
      EXPECT_EQ(document.error().reason(), "integer out of the signed 64-bit range");
      // A refused text has no document to look values up in.
      continue;
    }
    ASSERT_TRUE(document.ok()) << document.error().message();
    EXPECT_EQ(config::exact_integer(toml::find(document.value(), "v")), c.exact);
  }
  // Values built in code have no literal to check.
  EXPECT_EQ(config::exact_integer(config::TomlValue(toml::integer{INT64_MAX})), INT64_MAX);
  // A boolean yields nothing rather than 1.
  EXPECT_EQ(config::exact_integer(config::TomlValue(true)), std::nullopt);
}

TEST(TomlReader, PositionsBelongToParsedValuesOnly) {
  const auto document = config::parse_toml_text("a = 1\n  b = 'x'\n");
  ASSERT_TRUE(document.ok());
  // The position is that of the value, not of its key: in "  b = 'x'" the opening quote is the
  // seventh character, counting from 1. The line text keeps its indentation but not its line feed.
  EXPECT_EQ(config::position_of(toml::find(document.value(), "b")), (TextPosition{2, 7, "  b = 'x'"}));
  EXPECT_EQ(config::position_of(config::TomlValue(toml::integer{1})), std::nullopt);
  // The value was built in code and has no position, so the message consists of the type error
  // alone.
  const ConfigParseError built = config::invalid_type(config::TomlValue(1.5), "u16");
  EXPECT_EQ(built.message(), "invalid type: floating point `1.5`, expected u16");
}

}  // namespace
}  // namespace orvane
