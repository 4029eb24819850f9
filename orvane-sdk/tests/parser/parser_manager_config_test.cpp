// Reading the `parser` table and writing its per-parser tables, without actors.
#include <gtest/gtest.h>

#include "orvane/parser_manager/parser_manager_config.hpp"

namespace orvane {
namespace {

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
       "error: invalid value: integer `18446744073709551615`, expected a signed 64-bit integer at line 2"},
      {"[parser.zenth]\nrx_to_tx_map = [1, 9223372036854775808]\n",
       "error: invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
      {"[parser]\ninit_list = [\n", "error: "},
  };
  for (const auto& c : cases) {
    auto read = read_parser_section(c.text);
    std::string got;
    if (!read) {
      got = "error: " + report(read.error());
    } else if (!*read) {
      got = "absent";
    } else {
      const auto& config = **read;
      std::string names = "-";
      if (config.init_list) {
        names.clear();
        for (const auto& n : *config.init_list) names += n + "|";
      }
      got = "names=" + names + "; tables=" + (config.parser_tables ? keys(*config.parser_tables) : "-");
    }
    if (c.expected.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.text << " gave " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.text;
    }
  }
}

TEST(ParserManagerConfigRead, DefaultNamesTheFourParsers) {
  const auto config = ParserManagerConfig::default_config();
  ASSERT_TRUE(config.init_list.has_value());
  EXPECT_EQ(*config.init_list, (std::vector<std::string>{"HRAD", "INFZ", "SRAX", "STDV"}));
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
  EXPECT_EQ(keys(again->as_table()), "zenth,b");
  const auto& zenth = again->as_table().at("zenth");
  EXPECT_EQ(keys(zenth.as_table()), "handle,rx_to_tx_map,return_mode");
  EXPECT_EQ(zenth.as_table().at("handle").as_integer(), -4557430888798830326);
  EXPECT_EQ(zenth.as_table().at("rx_to_tx_map").as_array().size(), 3u);
  EXPECT_EQ(again->as_table().count("init_list"), 0u);
}

}  // namespace
}  // namespace orvane
