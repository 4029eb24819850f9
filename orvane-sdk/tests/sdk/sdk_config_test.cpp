// The configuration text: the layout the typed record is written in, reading
// it back, and the `sdk` table that parse_config_toml makes of a whole text.
#include <gtest/gtest.h>

#include <limits>

#include <orvane/config/hostile_texts.hpp>

#include "orvane/sdk/sdk_config.hpp"
#include "orvane/source_manager/source_config.hpp"

namespace orvane {
namespace {

using config::TomlTable;
using config::TomlValue;

// Builds a table from key and value pairs in the order listed. The golden texts depend on that
// order: "zenth" is listed before "hrad" and is expected to be written first.
TomlTable table_of(std::initializer_list<std::pair<std::string, TomlValue>> entries) {
  TomlTable table;
  for (const auto& [key, value] : entries) table.insert({key, value});
  return table;
}

// Lets a row name just the fields it cares about through designated initializers, while the rest
// keep their defaults. An unset allow_no_source, for instance, shows up in the golden texts as
// false.
SdkConfig with(SdkConfigInner inner) { return SdkConfig{std::move(inner)}; }

// Sets the port and leaves the other fields at their defaults, so the written source has no ip or
// multicast_group line but still has auto_scan = false.
NetworkSourceConfig network(std::uint16_t port) {
  NetworkSourceConfig n;
  n.port = port;
  return n;
}

// Pairs a record with the exact text it is written as. The same rows serve both directions, so a
// change to the layout has to be made in the text here once and then holds for writing and for
// reading.
struct Golden {
  const char* name;
  SdkConfig config;
  std::string text;
};

std::vector<Golden> golden_texts() {
  NetworkSourceConfig full_network = network(2368);
  full_network.ip = "192.168.1.10";
  full_network.multicast_group = "239.1.2.3";
  full_network.auto_scan = true;
  FileSourceConfig plain_file;
  // Only the path is set, which makes this source show the defaults: label is left out, the three
  // flags are written as false and speed as 100.
  plain_file.path = "/data/run 1.pcap";
  FileSourceConfig full_file;
  // The path holds backslashes and double quotes, so the expected text must escape both: each
  // backslash is doubled and each quote gets a backslash in front.
  full_file.path = "C:\\captures\\\"quoted\".pcap";
  full_file.label = "left";
  full_file.start_without_index = true;
  full_file.auto_restart = true;
  full_file.start_paused = true;
  // Zero differs from the default of 100 and must be written as speed = 0, not dropped as if it
  // were unset.
  full_file.speed = 0;

  // An optional that is not set writes nothing, while a list that is set but empty is written as
  // []. A blank line precedes [[sdk.source]], [sdk.parser] and [sdk.sensor], but not the
  // per-parser tables such as [sdk.parser.zenth]. The large handle is 2^63 + 5; as a signed 64-bit
  // value that is 2^63 + 5 - 2^64 = -9223372036854775803.
  return {
      {"nothing set", with({.allow_no_source = true}), "[sdk]\nallow_no_source = true\n"},
      {"an empty source list", with({.source = std::vector<SourceConfig>{}}),
       "[sdk]\nallow_no_source = false\nsource = []\n"},
      {"a network source with its port only", with({.allow_no_source = true, .source = {{network(8808)}}}),
       "[sdk]\nallow_no_source = true\n\n[[sdk.source]]\ntype = \"network\"\nport = 8808\nauto_scan = false\n"},
      {"every field of both kinds, in list order",
       with({.allow_no_source = true, .source = {{full_network, plain_file, full_file}}}),
       "[sdk]\nallow_no_source = true\n"
       "\n[[sdk.source]]\ntype = \"network\"\nport = 2368\nip = \"192.168.1.10\"\nmulticast_group = \"239.1.2.3\"\n"
       "auto_scan = true\n"
       "\n[[sdk.source]]\ntype = \"file\"\npath = \"/data/run 1.pcap\"\nstart_without_index = false\n"
       "auto_restart = false\nstart_paused = false\nspeed = 100\n"
       "\n[[sdk.source]]\ntype = \"file\"\npath = \"C:\\\\captures\\\\\\\"quoted\\\".pcap\"\nlabel = \"left\"\n"
       "start_without_index = true\nauto_restart = true\nstart_paused = true\nspeed = 0\n"},
      {"an empty parser table", with({.parser = SdkParserConfig{}}), "[sdk]\nallow_no_source = false\n\n[sdk.parser]\n"},
      {"an init list and an empty one",
       with({.parser = SdkParserConfig{.init_list = std::vector<std::string>{"HRAD", "zenth"}}}),
       "[sdk]\nallow_no_source = false\n\n[sdk.parser]\ninit_list = [\"HRAD\", \"zenth\"]\n"},
      {"an empty init list", with({.parser = SdkParserConfig{.init_list = std::vector<std::string>{}}}),
       "[sdk]\nallow_no_source = false\n\n[sdk.parser]\ninit_list = []\n"},
      {"per-parser tables in map order, a handle of 2^63 and more as its signed value",
       with({.parser = SdkParserConfig{
                 .init_list = std::vector<std::string>{"STDV"},
                 .parsers = table_of(
                     {{"zenth", TomlValue(table_of({{"handle", handle_value(0x8000'0000'0000'0005ULL)},
                                                    {"return_mode", TomlValue("both")},
                                                    {"intensity_mode", TomlValue("tof")}}))},
                      {"hrad", TomlValue(table_of({{"handle", handle_value(7)}}))}})}}),
       "[sdk]\nallow_no_source = false\n\n[sdk.parser]\ninit_list = [\"STDV\"]\n"
       "[sdk.parser.zenth]\nhandle = -9223372036854775803\nreturn_mode = \"both\"\nintensity_mode = \"tof\"\n"
       "[sdk.parser.hrad]\nhandle = 7\n"},
      {"a sensor table with the time-out only", with({.sensor = SdkSensorConfig{}}),
       "[sdk]\nallow_no_source = false\n\n[sdk.sensor]\ntimeout = 5.0\n"},
      {"a negative time-out and config_defs", with({.sensor = SdkSensorConfig{-1.0, "embedded"}}),
       "[sdk]\nallow_no_source = false\n\n[sdk.sensor]\ntimeout = -1.0\nconfig_defs = \"embedded\"\n"},
      {"a fractional time-out in its shortest form", with({.sensor = SdkSensorConfig{0.1, std::nullopt}}),
       "[sdk]\nallow_no_source = false\n\n[sdk.sensor]\ntimeout = 0.1\n"},
      {"a whole time-out keeps its fraction", with({.sensor = SdkSensorConfig{10.0, std::nullopt}}),
       "[sdk]\nallow_no_source = false\n\n[sdk.sensor]\ntimeout = 10.0\n"},
      {"the largest time-out in exponent form",
       with({.sensor = SdkSensorConfig{std::numeric_limits<double>::max(), std::nullopt}}),
       "[sdk]\nallow_no_source = false\n\n[sdk.sensor]\ntimeout = 1.7976931348623157e+308\n"},
      {"the sections in record order",
       with({.allow_no_source = true,
             .source = {{network(8808)}},
             .parser = SdkParserConfig{.init_list = std::vector<std::string>{"INFZ"}},
             .sensor = SdkSensorConfig{2.5, "/etc/defs"}}),
       "[sdk]\nallow_no_source = true\n\n[[sdk.source]]\ntype = \"network\"\nport = 8808\nauto_scan = false\n"
       "\n[sdk.parser]\ninit_list = [\"INFZ\"]\n\n[sdk.sensor]\ntimeout = 2.5\nconfig_defs = \"/etc/defs\"\n"},
  };
}

// Compares whole strings, so a changed blank line, key order or number format fails just as a
// wrong value does.
TEST(SdkConfigText, SerializesToTheGoldenLayout) {
  for (const auto& c : golden_texts()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_config(c.config), c.text);
  }
}

TEST(SdkConfigText, ReadsEveryGoldenTextBackIntoTheSameRecord) {
  for (const auto& c : golden_texts()) {
    SCOPED_TRACE(c.name);
    auto read = parse_sdk_config(c.text);
    // Stops the test before a failed result is dereferenced below. The streamed message is
    // evaluated only when the assertion fails, so error() is not called on a successful result.
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(serialize_config(*read), c.text);
    // Values read from a text carry positions, so records are compared by their written form
    // and, where no TOML value is inside, directly.
    if (!c.config.sdk.parser) {
      // Rows with a parser section skip this, even the one whose parser table is empty, because
      // the condition asks only whether the section is present.
      EXPECT_TRUE(*read == c.config);
    }
  }
}

// TOML integers are signed 64-bit, so a handle from 2^63 up has to travel as a negative number.
// The test sends each handle through the record, the text and the parsed table, and then turns the
// integer back into an unsigned handle.
TEST(SdkConfigText, CarriesHandlesOfTwoToTheSixtyThreeAndMore) {
  // The first two values sit on either side of the sign change: 2^63 - 1 is the last to stay
  // positive, and 2^63 becomes the smallest signed value. The largest handle, 2^64 - 1, travels as
  // -1.
  for (const std::uint64_t handle : std::initializer_list<std::uint64_t>{0x7FFF'FFFF'FFFF'FFFFULL, 0x8000'0000'0000'0000ULL, 0xC0A8'0001'FFFF'FFFFULL,
                                     std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(handle);
    SdkConfig config = with({.parser = SdkParserConfig{
                                 .parsers = table_of({{"zenth", TomlValue(table_of({{"handle", handle_value(handle)}}))}})}});
    auto table = parse_config_toml(serialize_config(config));
    ASSERT_TRUE(table.ok()) << table.error().message();
    // The lookup starts at "parser" because parse_config_toml returns the contents of the sdk
    // table, not the whole document. The reference points into that table, which lives until the
    // end of the iteration.
    const TomlValue& written = table->at("parser").as_table().at("zenth").as_table().at("handle");
    ASSERT_TRUE(written.is_integer());
    EXPECT_EQ(handle_from_integer(written.as_integer()), handle);
  }
}

// In TOML a key belongs to the last header above it. If "note" were written in map order, after
// [sdk.parser.zenth], it would be read back as a key of zenth; plain values therefore have to come
// before the per-parser tables.
TEST(SdkConfigText, NonTablePerParserEntriesStayInTheParserTable) {
  SdkConfig config = with({.parser = SdkParserConfig{
                               .parsers = table_of({{"zenth", TomlValue(table_of({{"handle", TomlValue(1)}}))},
                                                    {"note", TomlValue("after a table in map order")}})}});
  auto table = parse_config_toml(serialize_config(config));
  ASSERT_TRUE(table.ok()) << table.error().message();
  const auto& parser = table->at("parser").as_table();
  // With no init_list set, exactly "note" and "zenth" are expected here. A "note" swallowed by
  // zenth would leave a size of 1.
  ASSERT_EQ(parser.size(), 2u);
  EXPECT_EQ(parser.at("note").as_string().str, "after a table in map order");
  EXPECT_EQ(parser.at("zenth").as_table().at("handle").as_integer(), 1);
}

// Collects the keys in iteration order, and comparing the resulting vectors makes the order part
// of the check. A set of keys would let a wrongly placed config_defs pass.
std::vector<std::string> keys_of(const TomlTable& table) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : table) keys.push_back(key);
  return keys;
}

TEST(ParseConfigToml, MovesOtherTopLevelKeysUnderConfigDefs) {
  // The keys column lists what the returned table holds, in order, and definitions lists what is
  // nested under config_defs. In the row with [other], config_defs keeps its first place but its
  // string 'mine' gives way to a table holding "other". Without other top-level keys, the string
  // stays.
  const struct {
    const char* name;
    const char* text;
    std::vector<std::string> keys;
    std::vector<std::string> definitions;
  } cases[] = {
      {"an empty sdk table", "[sdk]\n", {}, {}},
      {"no other keys, no config_defs", "[sdk]\nallow_no_source = true\n[sdk.sensor]\ntimeout = 1.0\n",
       {"allow_no_source", "sensor"}, {}},
      {"two tables after sdk, appended last in document order",
       "[sdk]\nallow_no_source = true\n[sdk.parser]\n[model_b]\nx = 1\n[model_a]\ny = 2\n",
       {"allow_no_source", "parser", "config_defs"}, {"model_b", "model_a"}},
      {"keys before the sdk table and of any type", "version = 3\n[defs]\nz = 'a'\n[sdk]\nallow_no_source = false\n",
       {"allow_no_source", "config_defs"}, {"version", "defs"}},
      {"a config_defs of sdk is replaced where it stands",
       "[sdk]\nconfig_defs = 'mine'\nallow_no_source = true\n[other]\nq = 1\n",
       {"config_defs", "allow_no_source"}, {"other"}},
      {"a config_defs of sdk stays when nothing else is there", "[sdk]\nconfig_defs = 'mine'\n", {"config_defs"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = parse_config_toml(c.text);
    ASSERT_TRUE(table.ok()) << table.error().message();
    EXPECT_EQ(keys_of(*table), c.keys);
    // An empty definitions list means there is no table to look into: config_defs is either absent
    // or, in the last row, still a string.
    if (!c.definitions.empty()) {
      const TomlValue& defs = table->at("config_defs");
      ASSERT_TRUE(defs.is_table());
      EXPECT_EQ(keys_of(defs.as_table()), c.definitions);
    }
  }
}

TEST(ParseConfigToml, RefusesTextsWithoutAnSdkTable) {
  // Each row is valid TOML, so the refusal comes from the check for sdk and not from the syntax. A
  // missing key and a key of the wrong type give different reasons, and the latter names the type
  // found.
  const struct {
    const char* name;
    const char* text;
    const char* reason;
  } cases[] = {
      {"top-level tables only", "[sensor]\ntimeout = 1.0\n[parser]\n", "missing field `sdk`"},
      {"an empty text", "", "missing field `sdk`"},
      {"sdk as a number", "sdk = 5\n", "invalid type: integer `5`, expected a table"},
      {"sdk as an array of tables", "[[sdk]]\na = 1\n", "invalid type: sequence, expected a table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = parse_config_toml(c.text);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().reason(), c.reason);
  }
}

// The Sdk keeps what parse_config_toml accepts as text and every manager reads
// that text again: moving top-level keys under `config_defs` nests them one
// level deeper, which must not turn an accepted text into one they refuse.
TEST(ParseConfigToml, WhatItAcceptsTheManagersCanReadBack) {
  // The header starts with one d and the loop adds kMaxNesting - 1 more, giving kMaxNesting in
  // all. With a limit of 3 the header would be [d.d.d].
  std::string deep_header = "[sdk]\n[d";
  for (int i = 1; i < config::kMaxNesting; ++i) deep_header += ".d";
  deep_header += "]\nx = 1\n";
  // Two levels are left for the table d and its key x, and the rest are brackets: a limit of 5
  // would give x = [[[]]]. The limit must be at least 3, since at 2 no bracket remains and x has
  // no value.
  std::string deep_array = "[sdk]\n[d]\nx = " + std::string(config::kMaxNesting - 2, '[') +
                           std::string(config::kMaxNesting - 2, ']') + "\n";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a definition table nested to the limit", deep_header},
      {"a definition holding arrays nested to the limit", deep_array},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = parse_config_toml(c.text);
    if (!table.ok()) continue;  // refusing it up front is as good
    // Writes the table back to text, now with d one level deeper under config_defs, and reads that
    // text with the source manager's own parser.
    auto stored = parse_source_manager_update(write_sdk_table(*table));
    // Cuts the message to 80 characters so that a failure stays readable.
    EXPECT_TRUE(stored.ok()) << stored.error().message().substr(0, 80);
  }
}

// The value is a cut-off `true` on the second line, and the expected 2 shows that lines are
// counted from 1.
TEST(ParseConfigToml, ReportsSyntaxErrorsWithTheirPosition) {
  auto table = parse_config_toml("[sdk]\nallow_no_source = tru\n");
  ASSERT_FALSE(table.ok());
  ASSERT_TRUE(table.error().position().has_value());
  EXPECT_EQ(table.error().position()->line, 2u);
}

// Both entry points must report the same reason, line and column, so the typed reader has to pass
// a syntax error on unchanged instead of wrapping it in one of its own.
TEST(ParseConfigToml, RefusesEveryHostileText) {
  for (const auto& c : config::testing::hostile_texts()) {
    SCOPED_TRACE(c.name);
    for (const bool typed : {false, true}) {
      // The error is taken by value because the result it comes from is a temporary that ends with
      // this statement.
      const auto error = typed ? parse_sdk_config(c.text).error() : parse_config_toml(c.text).error();
      EXPECT_EQ(error.reason(), c.reason);
      ASSERT_TRUE(error.position().has_value());
      EXPECT_EQ(error.position()->line, c.line);
      EXPECT_EQ(error.position()->column, c.column);
    }
  }
}

// These texts are valid TOML with an sdk table, so the refusal comes from filling the typed
// record. Fields that always have a value in the record, such as allow_no_source and timeout, must
// still be present in the text; no default is filled in.
TEST(ParseSdkConfig, RefusesWhatTheRecordCannotHold) {
  const struct {
    const char* name;
    const char* text;
    const char* reason;
  } cases[] = {
      {"no allow_no_source", "[sdk]\n", "missing field `allow_no_source`"},
      {"allow_no_source as a string", "[sdk]\nallow_no_source = 'yes'\n",
       "invalid type: string \"yes\", expected a boolean"},
      {"a source type in capitals", "[sdk]\nallow_no_source = true\n[[sdk.source]]\ntype = 'Network'\n",
       "unknown variant `Network`, expected `network` or `file`"},
      {"a file source without path", "[sdk]\nallow_no_source = true\n[[sdk.source]]\ntype = 'file'\n",
       "missing field `path`"},
      {"an init list of numbers", "[sdk]\nallow_no_source = true\n[sdk.parser]\ninit_list = [1]\n",
       "invalid type: integer `1`, expected a string"},
      {"a sensor table without time-out", "[sdk]\nallow_no_source = true\n[sdk.sensor]\nconfig_defs = 'x'\n",
       "missing field `timeout`"},
      {"a time-out as text", "[sdk]\nallow_no_source = true\n[sdk.sensor]\ntimeout = '5'\n",
       "invalid type: string \"5\", expected f64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_sdk_config(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().reason(), c.reason);
  }
}

// An integer is accepted for the floating-point time-out, unlike the string '5' refused above.
// Since 10 has an exact double value, plain equality is enough.
TEST(ParseSdkConfig, TakesAWholeTimeOutAsSeconds) {
  auto read = parse_sdk_config("[sdk]\nallow_no_source = true\n[sdk.sensor]\ntimeout = 10\n");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->sdk.sensor->timeout, 10.0);
}

}  // namespace
}  // namespace orvane
