/*
 * Checks how parser names become `SdkParser` kinds, one at a time through `sdk_parser_from_name`
 * and as a configured list through `parser_kinds_from_names`. The two differ on purpose-built
 * cases: the list accepts some names that the single lookup refuses.
 */
#include <gtest/gtest.h>

#include <orvane/packet/parser_kind.hpp>

namespace orvane::packet {
namespace {

TEST(SdkParser, NamesAreCaseInsensitive) {
  const struct {
    const char* name;
    SdkParser kind;
    const char* label;
  } cases[] = {
      {"STDV", SdkParser::Stdv, "stdv"}, {"Stdv", SdkParser::Stdv, "stdv"}, {"stdv", SdkParser::Stdv, "stdv"},
      {"HLZ4", SdkParser::Hrad, "hrad"}, {"hrad", SdkParser::Hrad, "hrad"}, {"adcs", SdkParser::Adcs, "adcs"},
      {"ADCP", SdkParser::Adcp, "adcp"}, {"Infz", SdkParser::Infz, "infz"}, {"panc", SdkParser::Panc, "panc"},
      {"srax", SdkParser::Srax, "srax"},
  };
  for (const auto& c : cases) {
    auto kind = sdk_parser_from_name(c.name);
    ASSERT_TRUE(kind.ok()) << c.name;
    EXPECT_EQ(kind.value(), c.kind) << c.name;
    EXPECT_EQ(parser_label(kind.value()), c.label);
  }
}

TEST(SdkParser, UnknownNamesKeepTheirSpelling) {
  // Names are matched whole and without trimming, so a leading space or an extra letter is enough
  // to fail.
  for (const char* name : {"stdvx", "", "FooBar", "pibo", "zenth", " stdv"}) {
    auto kind = sdk_parser_from_name(name);
    ASSERT_FALSE(kind.ok()) << name;
    EXPECT_EQ(report(kind.error()), std::string("unrecognized parser: ") + name);
  }
}

// Kinds keep the order of their first appearance: "hlz4", "srax", "hrad" gives `Hrad`, `Srax`.
// "Zenth" and "Pibo" are passed over without an error, although the single lookup rejects them,
// and an empty list is valid.
TEST(SdkParser, ConfiguredListsStartOneParserPerKind) {
  using K = SdkParser;
  const struct {
    std::vector<std::string> names;
    std::vector<SdkParser> kinds;
  } cases[] = {
      {{"HRAD", "INFZ", "SRAX", "STDV"}, {K::Hrad, K::Infz, K::Srax, K::Stdv}},
      {{"STDV", "stdv", "Zenth", "Pibo"}, {K::Stdv}},
      // Two names of one kind: one parser, so each batch is delivered once.
      {{"HRAD", "HLZ4"}, {K::Hrad}},
      {{"hlz4", "srax", "hrad"}, {K::Hrad, K::Srax}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto kinds = parser_kinds_from_names(c.names);
    ASSERT_TRUE(kinds.ok());
    EXPECT_EQ(kinds.value(), c.kinds);
  }
}

// One unknown name fails the whole list, even after a valid "INFZ". The list reports the name in
// lower case, "foo" for "Foo", unlike the single lookup, which keeps the spelling.
TEST(SdkParser, ConfiguredListWithAnUnknownNameFails) {
  const struct {
    std::vector<std::string> names;
    const char* report;
  } cases[] = {
      {{"INFZ", "Foo"}, "unrecognized parser: foo"},
      {{" stdv"}, "unrecognized parser:  stdv"},
  };
  for (const auto& c : cases) {
    auto kinds = parser_kinds_from_names(c.names);
    ASSERT_FALSE(kinds.ok());
    EXPECT_EQ(report(kinds.error()), c.report);
  }
}

}  // namespace
}  // namespace orvane::packet
