// The one entry point for configuration texts: what it refuses before the
// TOML library sees a text, and what it must still let through.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <orvane/config/config_text.hpp>
#include <orvane/config/hostile_texts.hpp>
#include <orvane/config/toml.hpp>

namespace orvane::config {
namespace {

using testing::repeat;

// Runs the shared list under the default range and checks reason and place together, so a refusal
// for the wrong cause or at the wrong spot fails too.
TEST(ConfigText, HostileTextsAreRefusedBeforeParsing) {
  for (const auto& c : testing::hostile_texts()) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_toml_text(c.text);
    // Has to be an ASSERT: the lines below read the error, which exists only when parsing failed.
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().reason(), c.reason);
    ASSERT_TRUE(parsed.error().position().has_value());
    EXPECT_EQ(parsed.error().position()->line, c.line);
    EXPECT_EQ(parsed.error().position()->column, c.column);
  }
}

// The unsigned range moves only the upper bound of literals; every other
// limit holds as before.
TEST(ConfigText, HostileTextsUnderTheUnsignedRange) {
  for (const auto& c : testing::hostile_texts()) {
    SCOPED_TRACE(c.name);
    // An absent unsigned_reason means the same refusal as under the signed range. An empty one is
    // a value of its own and means that the text passes.
    const std::string reason = c.unsigned_reason.value_or(c.reason);
    const auto parsed = parse_toml_text(c.text, IntegerRange::Unsigned64);
    if (reason.empty()) {
      EXPECT_TRUE(parsed.ok()) << parsed.error().message();
      continue;
    }
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().reason(), reason);
    ASSERT_TRUE(parsed.error().position().has_value());
    EXPECT_EQ(parsed.error().position()->line, c.line);
    EXPECT_EQ(parsed.error().position()->column, c.column);
  }
}

// The cases sit around the two places where the reading changes: 2^63, from which the library's
// stored number is clamped and the literal must be read, and 2^64 - 1, the last value that fits.
TEST(ConfigText, UnsignedIntegersAreReadExactlyInEveryBase) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // 2^63, the first value that a signed 64-bit integer cannot hold.
  constexpr std::uint64_t half = std::uint64_t{1} << 63;
  const struct {
    std::string literal;
    std::optional<std::uint64_t> value;  // nothing: no unsigned value
  } cases[] = {
      {"18446744073709551615", max},
      {"+18_446_744_073_709_551_615", max},
      {"0xFFFF_FFFF_FFFF_FFFF", max},
      {"0xffffffffffffffff", max},
      {"0o1_777_777_777_777_777_777_777", max},
      {"9223372036854775808", half},
      {"0x8000000000000000", half},
      {"0o1000000000000000000000", half},
      {"9223372036854775807", half - 1},
      {"0b" + repeat("1", 62), (std::uint64_t{1} << 62) - 1},
      {"0", 0},
      {"-0", 0},
      {"-1", std::nullopt},
      {"-9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    // The same literal stands as a plain value, in an array and in an inline table, because exact
    // values are recovered by column and length and each place gives other columns.
    const std::string text = "a = " + c.literal + "\nb = [" + c.literal + "]\nc = { d = " + c.literal + " }\n";
    const auto parsed = parse_toml_text(text, IntegerRange::Unsigned64);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    const auto& top = parsed->as_table();
    EXPECT_EQ(exact_unsigned(top.at("a")), c.value);
    EXPECT_EQ(exact_unsigned(top.at("b").as_array().at(0)), c.value);
    EXPECT_EQ(exact_unsigned(top.at("c").as_table().at("d")), c.value);
    const auto read = read_unsigned(top.at("a"), "u64");
    if (c.value) {
      EXPECT_EQ(read.value(), *c.value);
    } else {
      // The message spells integers in decimal without underscores. The comparison with the
      // literal holds because the cases without a value, -1 and -9223372036854775808, are written
      // that way.
      EXPECT_EQ(read.error().reason(), "invalid value: integer `" + c.literal + "`, expected u64");
    }
  }
  // The signed range still refuses what the unsigned one takes.
  EXPECT_EQ(parse_toml_text("a = 0xffffffffffffffff\n").error().reason(), "integer out of the signed 64-bit range");
  // This is 2^64, one more than the largest literal accepted above.
  EXPECT_EQ(parse_toml_text("a = 18446744073709551616\n", IntegerRange::Unsigned64).error().reason(),
            "integer out of the 64-bit range");
  // Not an integer at all.
  EXPECT_EQ(read_unsigned(TomlValue(true), "u64").error().reason(), "invalid type: boolean `true`, expected u64");
  // A value built in code has no literal to look at, so the answer must come from the stored
  // number alone.
  EXPECT_EQ(exact_unsigned(TomlValue(toml::integer{-3})), std::nullopt);
}

TEST(ConfigText, InvalidUtf8IsReportedWithoutItsLine) {
  // The line would carry the invalid bytes into every message and log line.
  const auto parsed = parse_toml_text("a = 1\nb = \"x\xC0\xAFy\"\n");
  ASSERT_FALSE(parsed.ok());
  // The first bad byte follows the six characters b = "x and so stands in column 7. Comparing the
  // whole message shows that nothing of the line is quoted.
  EXPECT_EQ(parsed.error().message(), "not valid UTF-8 at line 2, column 7");
}

// The two limits are the hard cases: the library stores the same numbers for literals it clamps,
// so exact_integer must consult the literal and still accept a genuine limit. The binary cases use
// 62 digits, the most that the pre-pass lets through, leading zeros included.
TEST(ConfigText, IntegersAtTheLimitsAreReadExactly) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::string literal;
    std::int64_t value;
  } cases[] = {
      {"9223372036854775807", max},
      {"+9_223_372_036_854_775_807", max},
      {"-9223372036854775808", min},
      {"-9_223_372_036_854_775_808", min},
      {"0x7fff_ffff_ffff_ffff", max},
      {"0x7FFFFFFFFFFFFFFF", max},
      {"0o777_777_777_777_777_777_777", max},
      {"0b" + repeat("1", 62), (std::int64_t{1} << 62) - 1},
      {"0b" + repeat("0", 61) + "1", 1},
      {"-0", 0},
      {"0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const auto parsed = parse_toml_text("a = " + c.literal + "\nb = [" + c.literal + "]\nc = { d = " + c.literal + " }\n");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    const auto& top = parsed->as_table();
    EXPECT_EQ(exact_integer(top.at("a")), c.value);
    EXPECT_EQ(exact_integer(top.at("b").as_array().at(0)), c.value);
    EXPECT_EQ(exact_integer(top.at("c").as_table().at("d")), c.value);
  }
}

// Guards against a pre-pass that takes any long run of digits for an integer. It has to tell
// floats, exponents, dates, strings, comments and keys apart from integer literals.
TEST(ConfigText, LongDigitRunsThatAreNoIntegersPass) {
  // Forty digits are twice as many as 2^64 - 1 has, so a run mistaken for an integer would be
  // refused under either range.
  const std::string digits = repeat("9", 40);
  const std::string texts[] = {
      "a = " + digits + ".5\n",                         // a float
      "a = " + digits + "e2\n",                         // a float
      "a = 1e+" + repeat("0", 30) + "1\n",              // an exponent
      "a = 1979-05-27T07:32:00.999999999999999999Z\n",  // a fraction of a second
      "a = '" + digits + "'\nb = \"0x" + digits + "\"\n",
      "# " + digits + "\na = 1\n",
      digits + " = 1\n",                   // a bare key of digits
      "[" + digits + "." + digits + "]\n",  // a header of such keys
      "a = { " + digits + " = 2 }\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto parsed = parse_toml_text(text);
    EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  }
}

TEST(ConfigText, LongTextsWithinTheLimitsAreParsed) {
  // Texts the library reads in time linear in their length; part of the
  // normal suite so that a slow path shows as a slow test.
  std::string keys;
  // Many keys, but each on a short line of its own, so the limit on long lines must not count
  // them.
  for (int i = 0; i < 2000; ++i) keys += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  std::string tables;
  // All 800 headers share the parent a, which is reopened by each of them.
  for (int i = 0; i < 800; ++i) tables += "[a.t" + std::to_string(i) + "]\nx = 1\n";
  const std::string texts[] = {
      keys,
      tables,
      "a = [\n" + repeat("  1,\n", 5000) + "]\n",
      "a = [\n" + repeat("  { b.c = 'x' },\n", 1500) + "]\n",
      "a = {" + testing::keys_in_line(100) + "}\n",
      repeat("[[t]]\nx = 0x7fff_ffff_ffff_ffff\n", 1000),
      "a = '" + repeat("\xE2\x82\xAC", 10000) + "'\n",
      "a = \"\"\"\n" + repeat("line \\\"quoted\\\" \\u00e9 [{\n", 1000) + "\"\"\"\n",
      // Comments and multi-line strings are no work: what they hold is skipped.
      "a = [1, 2] # " + repeat("1, ", 10000) + "\n",
      "a = [1, '''" + repeat("1, ", 10000) + "\n" + repeat("1, ", 10000) + "''']\n",
  };
  for (const auto& text : texts) {
    // Some of these texts are tens of thousands of characters long, so only their start goes into
    // the trace.
    SCOPED_TRACE(text.substr(0, 60));
    const auto parsed = parse_toml_text(text);
    EXPECT_TRUE(parsed.ok()) << parsed.error().message().substr(0, 200);
  }
}

TEST(ConfigText, TheCalibratorSettingsTextFitsTheWorkLimit) {
  // The longest lines a configuration text has: two maps of 4096 entries,
  // here at their widest.
  const std::string map = "[" + repeat("65535, ", 4095) + "65535]";
  // The text takes seven lines and ends without a newline. Each map has 4095 + 1 = 4096 entries.
  const std::string text = "[parser]\n[parser.zenth]\nhandle = -1\nrx_to_tx_map = " + map +
                           "\nmain_to_probe_map = " + map + "\noffset = -12\nghost_threshold = 4294967295";
  const auto parsed = parse_toml_text(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message().substr(0, 200);
  // A third such line is too much.
  const auto tripled = parse_toml_text(text + "\nx = " + map + "\n");
  // The list that passed twice is refused the third time, so the limit adds up over the long lines
  // of a text and is not a limit for one line.
  ASSERT_FALSE(tripled.ok());
  EXPECT_EQ(tripled.error().reason(), "too many keys and values on long lines");
  EXPECT_EQ(tripled.error().position()->line, 8u);
}

// Writes the strings with format_toml_text and parses the result, so the writer's escaping is
// checked against the library's reader. The list covers quotes, backslashes, control characters,
// multi-byte characters and the empty string.
TEST(ConfigText, WrittenStringsReadBackUnchanged) {
  const std::string strings[] = {
      repeat("a b ", 60),  // long, with blanks wherever the library might split it
      "/data/" + repeat("x  ", 100) + ".pcap",
      "it's",
      "tab\there",
      "quote \" and back\\slash",
      "line\nbreak",
      "\x01\x7f",
      "\xC3\xA9 \xE2\x82\xAC",
      "",
  };
  TomlTable table;
  TomlArray array;
  TomlTable nested;
  // Each string goes to three places that are written by different steps: a plain key, an element
  // of a multi-line array, and a key under the [nested] header.
  for (std::size_t i = 0; i < std::size(strings); ++i) {
    table.insert({"k" + std::to_string(i), TomlValue(strings[i])});
    array.push_back(TomlValue(strings[i]));
    nested.insert({"n" + std::to_string(i), TomlValue(strings[i])});
  }
  table.insert({"array", TomlValue(array)});
  table.insert({"nested", TomlValue(nested)});
  const std::string text = format_toml_text(table);
  const auto parsed = parse_toml_text(text);
  // On failure the written text is shown as well, since the reported position refers to it.
  ASSERT_TRUE(parsed.ok()) << parsed.error().message() << "\n" << text;
  for (std::size_t i = 0; i < std::size(strings); ++i) {
    SCOPED_TRACE(strings[i]);
    // Compares the parsed strings and not the written text, so the writer may change its spelling
    // as long as the content survives.
    EXPECT_EQ(parsed->as_table().at("k" + std::to_string(i)).as_string().str, strings[i]);
    EXPECT_EQ(parsed->as_table().at("array").as_array().at(i).as_string().str, strings[i]);
    EXPECT_EQ(parsed->as_table().at("nested").as_table().at("n" + std::to_string(i)).as_string().str, strings[i]);
  }
}

}  // namespace
}  // namespace orvane::config
