// The source manager's reading of an update text: the two keys it uses, the
// texts it refuses as a whole, and how its error reads in a report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <orvane/config/hostile_texts.hpp>

#include "source_config_test_support.hpp"

namespace orvane {
namespace {

// Runs whole configuration texts through parse_source_manager_update and compares the update or
// the error with a table row. Accepted texts are compared as complete values. Refusals are checked
// as closely as their wording allows: the reader's own reasons in full with the exact position,
// the TOML library's by a fragment and the line. The last two tests cover how a reason and a
// position are joined into one message, for parsed texts and for errors built by hand.
TEST(SourceManagerUpdate, ReadsTheTwoKeysAndIgnoresTheRest) {
  // The byte order mark is a separate literal because a C++ hex escape takes as many hex digits as
  // follow it, and the `a` of `allow_no_source` would be read as part of `\xBF`.
  const struct {
    const char* text;
    // Empty braces mean that both keys are absent. In the rows with two values the first is
    // `allow_no_source` and the second the list, with nullopt for a key that the text does not
    // give.
    SourceManagerUpdate expected;
  } cases[] = {
      {"", {}},
      {"# nothing but a comment\n", {}},
      {"allow_no_source = true\n", {true, std::nullopt}},
      {"allow_no_source = false\n", {false, std::nullopt}},
      // An empty array is a list that removes every source, unlike no key.
      {"source = []\n", {std::nullopt, std::vector<SourceConfig>{}}},
      {"allow_no_source = true\nsource = []\n", {true, std::vector<SourceConfig>{}}},
      {"allow_no_source = false\n"
       "[[source]]\ntype = \"network\"\nport = 2368\n"
       "[[source]]\ntype = \"file\"\npath = \"a.pcap\"\nspeed = 0\n",
       {false, std::vector<SourceConfig>{NetworkSourceConfig{.port = 2368}, FileSourceConfig{.path = "a.pcap", .speed = 0}}}},
      {"source = [{ type = 'file', path = 'b' }, { type = 'network', auto_scan = true }]\n",
       {std::nullopt,
        std::vector<SourceConfig>{FileSourceConfig{.path = "b"}, NetworkSourceConfig{.auto_scan = true}}}},
      // Other keys of the `sdk` table, whatever their shape, are not this reader's.
      {"allow_no_source = true\nunknown = 'x'\nconfig_defs = { a = { b = [1, 2] } }\n"
       "[parser]\ninit_list = ['stdv']\n[parser.zenth]\nhandle = -1\nreturn_mode = 'both'\n"
       "[sensor]\ntimeout = 5.0\nconfig_defs = 'embedded'\n",
       {true, std::nullopt}},
      // Sensor handles of 2^63 and above are written as their signed 64-bit value.
      {"[parser.zenth]\nhandle = -9223372036854775808\n[[parser.zenth.sensors]]\nhandle = -9151314442816847871\n",
       {}},
      {"Allow_no_source = 'not the key'\nsources = 5\n", {}},
      // A `[[source]]` entry may carry a sub-table; it is an unknown key.
      {"[[source]]\ntype = 'network'\n[source.extra]\nx = 1\n",
       {std::nullopt, std::vector<SourceConfig>{NetworkSourceConfig{}}}},
      // Line endings and a byte order mark change nothing.
      {"\xEF\xBB\xBF" "allow_no_source = true\r\nsource = []\r\n", {true, std::vector<SourceConfig>{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto update = parse_source_manager_update(c.text);
    ASSERT_TRUE(update.ok()) << update.error().message();
    // The ignored keys still have to parse as TOML. The handle -9223372036854775808 is the
    // smallest signed 64-bit integer, so it is just in range and the text is accepted.
    EXPECT_EQ(update.value(), c.expected);
  }
}

TEST(SourceManagerUpdate, RefusedTextsNameTheReasonAndTheLine) {
  const struct {
    const char* text;
    const char* reason;
    // Line and column count from 1, followed by the text of that line. Indentation belongs to
    // both: in `  { type = 'Network' },` the quote is at column 12 and the two leading spaces are
    // kept.
    TextPosition position;
  } cases[] = {
      // A key of the wrong type.
      {"allow_no_source = \"true\"\n", R"(invalid type: string "true", expected a boolean)",
       {1, 19, "allow_no_source = \"true\""}},
      {"allow_no_source = 1\n", "invalid type: integer `1`, expected a boolean", {1, 19, "allow_no_source = 1"}},
      {"allow_no_source = [true]\n", "invalid type: sequence, expected a boolean", {1, 19, "allow_no_source = [true]"}},
      {"source = 5\n", "invalid type: integer `5`, expected a sequence", {1, 10, "source = 5"}},
      {"source = { type = 'network' }\n", "invalid type: map, expected a sequence",
       {1, 10, "source = { type = 'network' }"}},
      {"x = 1\n[source]\ntype = 'network'\n", "invalid type: map, expected a sequence", {2, 1, "[source]"}},
      // The first entry that fails stops the list; nothing of it is kept.
      {"[[source]]\ntype = 'network'\n[[source]]\ntype = 'file'\nlabel = 'x'\n[[source]]\ntype = 'bad'\n",
       "missing field `path`", {3, 1, "[[source]]"}},
      {"source = [\n  { type = 'network' },\n  { type = 'Network' },\n]\n",
       "unknown variant `Network`, expected `network` or `file`", {3, 12, "  { type = 'Network' },"}},
      {"[[source]]\ntype = \"network\"\nport = 65536\n", "invalid value: integer `65536`, expected u16",
       {3, 8, "port = 65536"}},
      // Document order decides between two bad keys.
      {"source = 1\nallow_no_source = 'x'\n", "invalid type: integer `1`, expected a sequence", {1, 10, "source = 1"}},
      {"allow_no_source = 'x'\nsource = 1\n", R"(invalid type: string "x", expected a boolean)",
       {1, 19, "allow_no_source = 'x'"}},
      // Line breaks are not part of the line shown.
      {"allow_no_source = 0\r\n", "invalid type: integer `0`, expected a boolean", {1, 19, "allow_no_source = 0"}},
      {"\xEF\xBB\xBF" "allow_no_source = 0\n", "invalid type: integer `0`, expected a boolean",
       {1, 19, "allow_no_source = 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto update = parse_source_manager_update(c.text);
    ASSERT_FALSE(update.ok());
    EXPECT_EQ(update.error().reason(), c.reason);
    // In the row with a byte order mark the column is still 19 and the line text starts at
    // `allow_no_source`, so the mark's three bytes are neither counted nor shown.
    EXPECT_EQ(update.error().position(), c.position);
  }
}

// These texts fail in the TOML parser, before the reader looks at any key. The rows depend on the
// library's wording, so updating the library can require new fragments here.
TEST(SourceManagerUpdate, MalformedTomlAndKeysGivenTwiceAreRefused) {
  const struct {
    const char* text;
    // An empty fragment is found in any text, so rows that use it check only the line and the form
    // of the reason.
    const char* reason_part;  // the TOML library's own wording
    std::uint32_t line;
  } cases[] = {
      {"allow_no_source = true\nallow_no_source = false\n", "already exists", 2},
      {"allow_no_source = true\nsource = []\nsource = []\n", "already exists", 3},
      {"source = []\n[[source]]\ntype = 'network'\n", "collides with existing", 2},
      {"[[source]]\ntype = 'network'\ntype = 'file'\n", "already exists", 3},
      {"source = [{ type = 'network', port = 1, port = 2 }]\n", "already exists", 1},
      {"allow_no_source = \n", "missing value", 1},
      {"allow_no_source = True\n", "", 1},
      {"source = [\n", "", 2},
      {"[[source]\ntype = 'network'\n", "", 1},
      {"allow_no_source = true\nsource = [{ type = 'network',\n  port = 1 }]\n", "", 2},
      {"allow_no_source = 'unterminated\n", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto update = parse_source_manager_update(c.text);
    ASSERT_FALSE(update.ok());
    const ConfigParseError& error = update.error();
    EXPECT_NE(error.reason().find(c.reason_part), std::string::npos) << error.reason();
    // The library's own report has a prefix and spans several lines. The reason must come without
    // either, because message() puts it on one line in front of the position.
    EXPECT_FALSE(error.reason().starts_with("[error]")) << error.reason();
    EXPECT_FALSE(error.reason().starts_with("toml::")) << error.reason();
    EXPECT_EQ(error.reason().find('\n'), std::string::npos) << error.reason();
    // Required before the line is read from it, and it also means that a parser failure has to say
    // where it happened.
    ASSERT_TRUE(error.position().has_value()) << error.message();
    EXPECT_EQ(error.position()->line, c.line) << error.message();
  }
}

// The cases come from a list in the config headers, so one added there is checked here as well.
// Unlike in the test above, the reason is compared in full, while the column is left out.
TEST(SourceManagerUpdate, TextsTheTomlLibraryMishandlesAreRefused) {
  for (const auto& c : config::testing::hostile_texts()) {
    SCOPED_TRACE(c.name);
    const auto update = parse_source_manager_update(c.text);
    ASSERT_FALSE(update.ok());
    EXPECT_EQ(update.error().reason(), c.reason);
    ASSERT_TRUE(update.error().position().has_value());
    EXPECT_EQ(update.error().position()->line, c.line);
  }
}

TEST(SourceManagerUpdate, MessageJoinsReasonAndPositionOnOneLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"allow_no_source = true\n[[source]]\ntype = \"Network\"\n",
       "unknown variant `Network`, expected `network` or `file` at line 3, column 8: type = \"Network\""},
      {"[[source]]\ntype = 'file'\n", "missing field `path` at line 1, column 1: [[source]]"},
      {"allow_no_source = 'yes'", R"(invalid type: string "yes", expected a boolean at line 1, column 19: )"
                                  R"(allow_no_source = 'yes')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto update = parse_source_manager_update(c.text);
    ASSERT_FALSE(update.ok());
    EXPECT_EQ(update.error().message(), c.message);
    // The source manager wraps it as its cause; a report shows both.
    const MessageError wrapped("could not parse the config", box_error(update.error()));
    // The report puts the outer message first and joins the cause to it with a colon, so the
    // position remains visible to whoever reads only the outer error.
    EXPECT_EQ(report(wrapped), std::string("could not parse the config: ") + c.message);
  }
}

// Builds the errors directly to cover forms that the texts above do not give.
TEST(SourceManagerUpdate, ErrorWithoutPositionIsTheReasonAlone) {
  const ConfigParseError bare("missing field `type`");
  EXPECT_EQ(bare.message(), "missing field `type`");
  // With an empty line text the colon goes too, so the message does not end in a dangling
  // separator.
  const ConfigParseError empty_line("x", TextPosition{2, 1, ""});
  EXPECT_EQ(empty_line.message(), "x at line 2, column 1");
  // format_position gives the position alone; the ` at ` in front of it is added by message().
  EXPECT_EQ(format_position(TextPosition{7, 3, "a = b"}), "line 7, column 3: a = b");
}

}  // namespace
}  // namespace orvane
