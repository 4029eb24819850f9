// Reading the `parser` table and writing its per-parser tables, without actors.
#include <gtest/gtest.h>

#include <orvane/config/hostile_texts.hpp>
#include <orvane/packet/zenth_settings.hpp>

#include "orvane/parser_manager/parser_manager_config.hpp"

namespace orvane {
namespace {

// Checks how the parser section of a configuration becomes a list of parser names plus per-parser
// tables, and how those tables are written back as text for the parsers. Both directions are plain
// function calls on strings, so no runtime is needed. The reading tests flatten each outcome into
// one string to compare it with a table of cases; the writing tests parse the written text again.
// Key lists are joined in the order the table yields them, so comparing them checks the order as
// well as the names.
std::string keys(const config::TomlTable& t) {
  std::string out;
  for (const auto& [k, v] : t) out += (out.empty() ? "" : ",") + k;
  return out;
}

TEST(ParserManagerConfigRead, Table) {
  struct Case {
    std::string text;
    std::string expected;  // "absent", "names=...; tables=..." or "error: <start of the report>"
  };
  // A missing section, a missing list and an empty list are three different results. Init_List is
  // not the name list, as keys are case-sensitive; it lands among the tables, as does b although
  // it is a plain number. The positions count from 1: "handle = " takes 9 characters, so its value
  // is at column 10, and the second entry of the map starts at column 20. 9223372036854775808 is
  // 2^63, one more than a signed 64-bit integer can hold.
  const Case cases[] = {
      {"x = 1\n", "absent"},
      {"[parser]\n", "names=-; tables="},
      {"[parser]\ninit_list = []\n", "names=; tables="},
      {"[parser]\ninit_list = [\"STDV\", \"x y\"]\n", "names=STDV|x y|; tables="},
      {"[parser]\nInit_List = [\"stdv\"]\nb = 1\n[parser.zenth]\nhandle = 5\n", "names=-; tables=Init_List,b,zenth"},
      {"[parser]\nzenth = { handle = -1 }\ninit_list = [\"hrad\"]\n", "names=hrad|; tables=zenth"},
      {"parser = 3\n", "error: invalid type: integer `3`, expected struct ParserManagerConfig at line 1"},
      {"parser = [1]\n", "error: invalid type: "},
      {"[parser]\ninit_list = \"stdv\"\n", "error: invalid type: string \"stdv\", expected a sequence at line 2"},
      {"[parser]\ninit_list = [\"stdv\", 1]\n", "error: invalid type: integer `1`, expected a string"},
      // A handle written as an unsigned value over 2^63 would be clamped to
      // another handle; it must be written as its signed value instead.
      {"[parser.zenth]\nhandle = 18446744073709551615\n",
       "error: integer out of the signed 64-bit range at line 2, column 10"},
      {"[parser.zenth]\nrx_to_tx_map = [1, 9223372036854775808]\n",
       "error: integer out of the signed 64-bit range at line 2, column 20"},
      {"[parser]\ninit_list = [\n", "error: "},
  };
  for (const auto& c : cases) {
    auto read = read_parser_section(c.text);
    std::string got;
    if (!read) {
      got = "error: " + report(read.error());
    } else if (!*read) {
      // Reading succeeded, but the text has no parser section; this is not an error.
      got = "absent";
    } else {
      const auto& config = **read;
      // A dash stands for a list that is not there. Each name ends in a bar, so an empty list
      // gives an empty string and a name with a blank stays one name.
      std::string names = "-";
      if (config.init_list) {
        names.clear();
        for (const auto& n : *config.init_list) names += n + "|";
      }
      got = "names=" + names + "; tables=" + (config.parser_tables ? keys(*config.parser_tables) : "-");
    }
    // For errors the expected text is a prefix, so a case can fix the wording and position or, as
    // with the unclosed list, just the fact of failure.
    if (c.expected.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.text << " gave " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.text;
    }
  }
}

TEST(ParserManagerConfigRead, TextsTheTomlLibraryMishandlesAreRefused) {
  for (const auto& c : config::testing::hostile_texts()) {
    SCOPED_TRACE(c.name);
    const auto read = read_parser_section(c.text);
    ASSERT_FALSE(read.ok());
    // The reason is compared, not just the failure: a text refused on some other ground would not
    // pass.
    EXPECT_EQ(read.error().reason(), c.reason);
    // Also where the text is the `parser` table of a whole configuration.
    const auto nested = read_parser_section("[parser]\n" + c.text);
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(nested.error().reason(), c.reason);
  }
}

TEST(ParserManagerConfigRead, TheCalibratorTextReachesTheParsersWhole) {
  // The longest texts the library itself sends: two maps of 4096 entries on
  // one line each, every line after the first indented by 24 blanks.
  std::string map = "[";
  // The values fall from 65535 to 61440, so all of them have five digits, the longest a 16-bit
  // entry can be. One map comes to 4096 * 5 digits, 4095 * 2 characters of separators and 2
  // brackets: 28672 characters on a line.
  for (int i = 0; i < 4096; ++i) map += (i == 0 ? "" : ", ") + std::to_string(65535 - i);
  map += "]";
  const std::string indent = "\n" + std::string(24, ' ');
  const std::string text = "[parser]" + indent + "[parser.zenth]" + indent + "handle = -4564398214812794870" +
                           indent + "rx_to_tx_map = " + map + indent + "main_to_probe_map = " + map + indent +
                           "offset = -12" + indent + "ghost_threshold = 4294967295";
  const auto read = read_parser_section(text);
  // Messages are cut to 200 characters so that a failure does not print the whole text.
  ASSERT_TRUE(read.ok() && read->has_value()) << (read.ok() ? "" : read.error().message().substr(0, 200));
  const std::string written = write_parser_tables(*(*read)->parser_tables);
  packet::stdv::SettingsTable table;
  const auto applied = table.update(written);
  ASSERT_TRUE(applied.ok()) << applied.error().message().substr(0, 200);
  // The text holds the handle as a signed number, the lookup takes it unsigned:
  // -4564398214812794870 and 0xC0A80001C0A8000A are the same 64 bits.
  const auto* settings = table.lookup(0xC0A80001C0A8000Aull);
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(settings->rx_to_tx_map.has_value());
  ASSERT_EQ(settings->rx_to_tx_map->size(), 4096u);
  // The last entry, 61440, shows that the map was neither cut short nor reordered at its end.
  EXPECT_EQ(settings->rx_to_tx_map->back(), 65535 - 4095);
  // The largest 32-bit value must arrive unchanged.
  EXPECT_EQ(settings->ghost_threshold, 4294967295u);
}

TEST(ParserManagerConfigRead, DefaultNamesTheFourParsers) {
  const auto config = ParserManagerConfig::default_config();
  ASSERT_TRUE(config.init_list.has_value());
  EXPECT_EQ(*config.init_list, (std::vector<std::string>{"HRAD", "INFZ", "SRAX", "STDV"}));
  // Absent, not empty: a parser section that was read without any tables gives an empty table
  // instead.
  EXPECT_FALSE(config.parser_tables.has_value());
}

TEST(ParserManagerConfigWrite, TablesBecomeTopLevelKeysInOrderAndReadBack) {
  const std::string text =
      "[parser]\ninit_list = [\"stdv\"]\n[parser.zenth]\nhandle = -4557430888798830326\n"
      "rx_to_tx_map = [1, 2, 3]\nreturn_mode = \"second\"\n[parser.b]\nx = 1.5\n";
  auto read = read_parser_section(text);
  ASSERT_TRUE(read.ok() && read->has_value());
  const std::string written = write_parser_tables(*(*read)->parser_tables);
  auto again = config::parse_toml_text(written);
  ASSERT_TRUE(again.ok()) << written;
  // The parser prefix is gone and the order of the text is kept; sorted keys would put b first.
  EXPECT_EQ(keys(again->as_table()), "zenth,b");
  const auto& zenth = again->as_table().at("zenth");
  EXPECT_EQ(keys(zenth.as_table()), "handle,rx_to_tx_map,return_mode");
  // A negative handle must survive writing and reading exactly, since it identifies the sensor.
  EXPECT_EQ(zenth.as_table().at("handle").as_integer(), -4557430888798830326);
  EXPECT_EQ(zenth.as_table().at("rx_to_tx_map").as_array().size(), 3u);
  // The name list is for the manager and must not reach the text for the parsers.
  EXPECT_EQ(again->as_table().count("init_list"), 0u);
}

TEST(ParserManagerConfigWrite, WrittenTablesReadBackAtEveryDepthThatReads) {
  // The writer turns dotted keys into headers and inline tables; the nesting
  // it writes must not count deeper than the text it read.
  const auto path = [](int n) {
    // path(3) gives a.a.a, three levels from one dotted key.
    std::string key = "a";
    for (int i = 1; i < n; ++i) key += ".a";
    return key;
  };
  const auto inline_tables = [](int n) {
    // inline_tables(2) gives { b = { b = [1, { c = 'x' }] } }, so the array and its table add to
    // the n levels asked for.
    std::string text;
    for (int i = 0; i < n; ++i) text += "{ b = ";
    text += "[1, { c = 'x' }]";
    for (int i = 0; i < n; ++i) text += " }";
    return text;
  };
  // The depth comes from dotted keys, from inline tables or from both, as with 30 keys and 29
  // tables, because the writer may turn each form into another.
  const std::string texts[] = {
      "[parser.other]\n" + path(60) + " = [1, { b = 'x' }]\n",
      "[parser.other]\n" + path(61) + " = { b = 1 }\n",
      "[parser.other]\na = " + inline_tables(58) + "\n",
      "[parser]\nother." + path(30) + " = " + inline_tables(29) + "\n",
      // Arrays of tables deep down: the TOML library's writer takes time
      // exponential in their depth.
      "[parser.other]\n" + path(50) + " = [{ b = 'x' }, { c = [{ d = 1 }] }]\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto read = read_parser_section(text);
    // The text must itself be readable, or the round trip would prove nothing.
    ASSERT_TRUE(read.ok() && read->has_value()) << (read.ok() ? "" : read.error().message());
    const std::string written = write_parser_tables(*(*read)->parser_tables);
    const auto again = config::parse_toml_text(written);
    // What counts here is that the written text parses; its content is not compared.
    EXPECT_TRUE(again.ok()) << again.error().message() << "\n" << written;
  }
}

}  // namespace
}  // namespace orvane
