// Reading one entry of the `source` array: every refusal with its message and
// the place it points at, defaults, ignored keys and integer bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "source_config_test_support.hpp"

namespace orvane {
namespace {

using test::in_array;
using test::read_entry;

// Reads one `source` entry at a time and compares the outcome with a table row. read_entry wraps
// the entry in `source = [...]`, parses that text and hands the element to the reader, so an error
// may come from either step but has the same type. A Refusal row names the entry, the exact reason
// and a piece of text that marks the expected column; the later tables hold a whole SourceConfig
// or a single integer instead. Entries under `[[source]]` headers go through
// parse_source_manager_update. A failed ASSERT leaves the test function, so the rows after it stay
// unchecked.
struct Refusal {
  const char* entry;
  const char* reason;
  // The search runs over the wrapped text, so a marker must not match inside `source = [` first. A
  // lone `[` would be found there at column 10, one before the entry, which is why the array rows
  // use `["network"` and similar longer markers.
  const char* at;  // the text the position points at (its first occurrence)
};

// Reasons are compared in full, so changing a word in one of the reader's messages breaks the
// matching rows here.
TEST(SourceConfigRead, RefusalsCarryTheReaderMessageAndPosition) {
  // The reason shows the parsed value, while the position points at the text as written. `-2.5e3`
  // is reported as `-2500.0` but located by `-2.5e3`, and `0x1_0000` is reported as 65536, one
  // more than a u16 can hold.
  const Refusal cases[] = {
      // The entry is not a table; an entry written as an array is refused too.
      {R"("network")", R"(invalid type: string "network", expected internally tagged enum SourceConfig)", "\"network\""},
      {"5", "invalid type: integer `5`, expected internally tagged enum SourceConfig", "5"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum SourceConfig", "true"},
      {"1.5", "invalid type: floating point `1.5`, expected internally tagged enum SourceConfig", "1.5"},
      {"1979-05-27", "invalid type: datetime `1979-05-27`, expected internally tagged enum SourceConfig", "1979"},
      {R"(["network", 8808, "127.0.0.1"])", "invalid type: sequence, expected internally tagged enum SourceConfig",
       "[\"network\""},
      // The tag.
      {"{ port = 8808 }", "missing field `type`", "{"},
      {"{}", "missing field `type`", "{"},
      {R"({ type = "udp" })", "unknown variant `udp`, expected `network` or `file`", "\"udp\""},
      {R"({ type = "Network" })", "unknown variant `Network`, expected `network` or `file`", "\"Network\""},
      {R"({ type = "FILE", path = "a.pcap" })", "unknown variant `FILE`, expected `network` or `file`", "\"FILE\""},
      {R"({ type = " network" })", "unknown variant ` network`, expected `network` or `file`", "\" network\""},
      {R"({ type = "" })", "unknown variant ``, expected `network` or `file`", "\"\""},
      {"{ type = true }", "invalid type: boolean `true`, expected variant identifier", "true"},
      {"{ type = 0.0 }", "invalid type: floating point `0.0`, expected variant identifier", "0.0"},
      {"{ type = -2.5e3 }", "invalid type: floating point `-2500.0`, expected variant identifier", "-2.5e3"},
      {"{ type = 0 }", "invalid type: integer `0`, expected variant identifier", "0 }"},
      {"{ type = 1, path = 'a.pcap' }", "invalid type: integer `1`, expected variant identifier", "1,"},
      {R"({ type = ["network"] })", "invalid type: sequence, expected variant identifier", "[\"network\"]"},
      {"{ type = {} }", "invalid type: map, expected variant identifier", "{} }"},
      // A file source needs its path.
      {R"({ type = "file" })", "missing field `path`", "{"},
      {R"({ type = "file", label = "x", speed = 5 })", "missing field `path`", "{"},
      // Values of the wrong kind.
      {R"({ type = "network", port = "8808" })", R"(invalid type: string "8808", expected u16)", "\"8808\""},
      {R"({ type = "network", port = "a\"b\\c\n" })", R"(invalid type: string "a\"b\\c\n", expected u16)",
       "\"a\\\""},
      {R"({ type = "network", port = 8808.0 })", "invalid type: floating point `8808.0`, expected u16", "8808.0"},
      {R"({ type = "network", port = true })", "invalid type: boolean `true`, expected u16", "true"},
      {R"({ type = "network", port = [8808] })", "invalid type: sequence, expected u16", "[8808]"},
      {R"({ type = "network", ip = 127 })", "invalid type: integer `127`, expected a string", "127"},
      {R"({ type = "network", multicast_group = {} })", "invalid type: map, expected a string", "{} }"},
      {R"({ type = "network", auto_scan = 1 })", "invalid type: integer `1`, expected a boolean", "1 }"},
      {R"({ type = "network", auto_scan = "true" })", R"(invalid type: string "true", expected a boolean)",
       "\"true\""},
      {R"({ type = "file", path = 5 })", "invalid type: integer `5`, expected a string", "5 }"},
      {R"({ type = "file", path = "a", label = false })", "invalid type: boolean `false`, expected a string", "false"},
      {R"({ type = "file", path = "a", start_without_index = "no" })",
       R"(invalid type: string "no", expected a boolean)", "\"no\""},
      {R"({ type = "file", path = "a", auto_restart = 0 })", "invalid type: integer `0`, expected a boolean", "0 }"},
      {R"({ type = "file", path = "a", start_paused = nan })", "invalid type: floating point `NaN`, expected a boolean",
       "nan"},
      {R"({ type = "file", path = "a", speed = "100" })", R"(invalid type: string "100", expected u32)", "\"100\""},
      {R"({ type = "file", path = "a", speed = -inf })", "invalid type: floating point `-inf`, expected u32", "-inf"},
      {R"({ type = "file", path = "a", speed = 07:32:00 })", "invalid type: datetime `07:32:00`, expected u32",
       "07:32"},
      // Integers out of range, as written.
      {R"({ type = "network", port = 65536 })", "invalid value: integer `65536`, expected u16", "65536"},
      {R"({ type = "network", port = -1 })", "invalid value: integer `-1`, expected u16", "-1"},
      {R"({ type = "network", port = 0x1_0000 })", "invalid value: integer `65536`, expected u16", "0x1_0000"},
      {R"({ type = "network", port = 9223372036854775807 })",
       "invalid value: integer `9223372036854775807`, expected u16", "9223"},
      // Past the 64-bit range the whole text is refused before it is read.
      {R"({ type = "network", port = 99999999999999999999 })", "integer out of the signed 64-bit range", "9999"},
      {R"({ type = "network", port = -9223372036854775809 })", "integer out of the signed 64-bit range", "-9223"},
      {R"({ type = "file", path = "a", speed = 4294967296 })", "invalid value: integer `4294967296`, expected u32",
       "4294967296"},
      {R"({ type = "file", path = "a", speed = -100 })", "invalid value: integer `-100`, expected u32", "-100"},
      {R"({ type = "file", path = "a", speed = 0xffff_ffff_ffff_ffff })", "integer out of the signed 64-bit range",
       "0xffff"},
      // The first bad key of the entry, in the text's order, is the one reported.
      {R"({ type = "network", auto_scan = 2, port = "x" })", "invalid type: integer `2`, expected a boolean", "2,"},
      {R"({ speed = -1, path = 1, type = "file" })", "invalid value: integer `-1`, expected u32", "-1"},
      // The tag is checked before any field.
      {R"({ port = "x", type = "tcp" })", "unknown variant `tcp`, expected `network` or `file`", "\"tcp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto read = read_entry(c.entry);
    // The checks below take the error out of the result, which needs a refusal to be there, so a
    // row that is accepted by mistake must stop here.
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().reason(), c.reason);
    // The same wrapping that read_entry applied, rebuilt so that columns and the quoted line can
    // be compared with what the parser saw.
    const std::string text = in_array(c.entry);
    // The position is optional and is dereferenced below, so its presence is required first.
    ASSERT_TRUE(read.error().position().has_value());
    // No entry holds a real line break: the `\n` in the escaped port text is a backslash and an n
    // inside a raw string. The wrapped text is therefore one line.
    EXPECT_EQ(read.error().position()->line, 1u);
    // find counts from 0 and columns from 1. For the entry `{}` the text is `source = [{}]`, `{`
    // is found at index 10 and column 11 is expected. A marker that does not occur gives npos, and
    // adding 1 wraps that to 0, which is no valid column, so a mistyped marker fails instead of
    // passing.
    EXPECT_EQ(read.error().position()->column, text.find(c.at) + 1) << "expected at " << c.at;
    EXPECT_EQ(read.error().position()->line_text, text);
  }
}

// The expected values leave out the same fields as the entries, so they take whatever the structs
// define. That proves only that reader and structs agree, and it would still pass if both moved
// together; the literal checks after the loop pin the defaults.
TEST(SourceConfigRead, AbsentFieldsTakeTheirDefaults) {
  const struct {
    const char* entry;
    SourceConfig expected;
  } cases[] = {
      {R"({ type = "network" })", NetworkSourceConfig{}},
      {R"({ type = "file", path = "a.pcap" })", FileSourceConfig{.path = "a.pcap"}},
      {R"({ type = "network", ip = "10.0.0.2" })", NetworkSourceConfig{.ip = "10.0.0.2"}},
      {R"({ type = "file", path = "b.pcap", speed = 0 })", FileSourceConfig{.path = "b.pcap", .speed = 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto read = read_entry(c.entry);
    ASSERT_TRUE(read.ok()) << read.error().message();
    // The row with `speed = 0` expects 0 and not the default of 100, so a zero that is written out
    // must not be treated as an absent key.
    EXPECT_EQ(read.value(), c.expected);
  }
  // The defaults themselves.
  const NetworkSourceConfig network;
  // Changing a default in the structs changes how existing configurations behave, and these
  // literals make such a change show up.
  EXPECT_EQ(network.port, 8808);
  // Absent optional texts are empty optionals, not empty strings. An entry with `multicast_group =
  // ""` reads back as a present, empty text, as the next test shows.
  EXPECT_FALSE(network.ip.has_value());
  EXPECT_FALSE(network.multicast_group.has_value());
  EXPECT_FALSE(network.auto_scan);
  const FileSourceConfig file;
  EXPECT_FALSE(file.label.has_value());
  EXPECT_FALSE(file.start_without_index);
  EXPECT_FALSE(file.auto_restart);
  EXPECT_FALSE(file.start_paused);
  EXPECT_EQ(file.speed, 100u);
}

// The fully filled rows use values that differ from the defaults, so a field the reader skipped
// would show as a mismatch. The row with `type` as its last key proves that the tag is found
// wherever it stands.
TEST(SourceConfigRead, EveryFieldIsRead) {
  const struct {
    const char* entry;
    SourceConfig expected;
  } cases[] = {
      {R"({ type = "network", port = 2368, ip = "192.168.1.20", multicast_group = "239.1.2.3", auto_scan = true })",
       NetworkSourceConfig{.port = 2368, .ip = "192.168.1.20", .multicast_group = "239.1.2.3", .auto_scan = true}},
      {R"({ auto_scan = true, port = 1, type = "network" })", NetworkSourceConfig{.port = 1, .auto_scan = true}},
      {R"({ type = "file", path = "/data/a b.pcap", label = "front", start_without_index = true,)"
       R"( auto_restart = true, start_paused = true, speed = 250 })",
       FileSourceConfig{.path = "/data/a b.pcap",
                        .label = "front",
                        .start_without_index = true,
                        .auto_restart = true,
                        .start_paused = true,
                        .speed = 250}},
      // Texts are taken as written: nothing here checks addresses or paths.
      {R"({ type = "network", ip = " not an address ", multicast_group = "" })",
       NetworkSourceConfig{.ip = " not an address ", .multicast_group = ""}},
      {R"({ type = "network", multicast_group = "239.1.2.3" })", NetworkSourceConfig{.multicast_group = "239.1.2.3"}},
      {R"({ type = "file", path = "", label = "tab\there \u00e9" })",
       FileSourceConfig{.path = "", .label = "tab\there \xc3\xa9"}},
      {R"({ type = "file", path = 'C:\captures\x.pcap' })", FileSourceConfig{.path = R"(C:\captures\x.pcap)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto read = read_entry(c.entry);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read.value(), c.expected);
  }
}

// Each of the ten extra keys is added to each of the four heads, which gives 40 entries. `Port`
// and `type2` check that names are matched exactly: `Port` neither sets the port nor fails for
// being a string, and `type2` does not act as a second tag.
TEST(SourceConfigRead, UnknownKeysAreIgnoredWhateverTheirValue) {
  const char* extras[] = {
      R"(comment = "front lidar")",
      "comment = 9223372036854775807",
      "comment = -1",
      "comment = 1.5",
      "comment = false",
      "comment = 1979-05-27T07:32:00Z",
      "comment = [1, [2, 'x']]",
      "comment = { nested = { deeper = true } }",
      "Port = 'not the key port'",
      "type2 = 'file'",
  };
  const struct {
    // The inside of an entry without its braces, so that the loop can append one more key before
    // closing it.
    const char* head;
    SourceConfig expected;
  } kinds[] = {
      {R"(type = "network")", NetworkSourceConfig{}},
      {R"(type = "file", path = "a.pcap")", FileSourceConfig{.path = "a.pcap"}},
      // Keys of the other kind are no fields of this one.
      {R"(type = "network", path = 5, speed = -1, label = [])", NetworkSourceConfig{}},
      {R"(type = "file", path = "a.pcap", port = 'x', ip = 1, auto_scan = 'y', multicast_group = 2)",
       FileSourceConfig{.path = "a.pcap"}},
  };
  for (const auto& kind : kinds) {
    for (const char* extra : extras) {
      // The first pair gives `{ type = "network", comment = "front lidar" }`.
      const std::string entry = std::string("{ ") + kind.head + ", " + extra + " }";
      SCOPED_TRACE(entry);
      const auto read = read_entry(entry);
      ASSERT_TRUE(read.ok()) << read.error().message();
      // Foreign keys carry values that their own kind would refuse, such as `speed = -1`. A reader
      // that checked fields before looking at the tag would fail these rows instead of returning
      // the plain configuration.
      EXPECT_EQ(read.value(), kind.expected);
    }
  }
}

// Both ends of each range are tried with their neighbours outside it: 0 and 65535 pass for the
// port, -1 and 65536 do not. Other spellings count by value: `0xffff` is 65535, `+8_808` is 8808,
// and `0o37777777777` is 4 * 8^10 - 1 = 4294967295, the largest u32.
TEST(SourceConfigRead, IntegersAreRangeChecked) {
  const struct {
    const char* entry;
    bool accepted;
    // Wide enough for both fields, as speed is a u32 and port a u16. Refused rows hold 0 here,
    // which is not compared.
    std::uint32_t value;  // the field read when accepted
  } cases[] = {
      {R"({ type = "network", port = 0 })", true, 0},
      {R"({ type = "network", port = 65535 })", true, 65535},
      {R"({ type = "network", port = 0xffff })", true, 65535},
      {R"({ type = "network", port = +8_808 })", true, 8808},
      {R"({ type = "network", port = -0 })", true, 0},
      {R"({ type = "network", port = 65536 })", false, 0},
      {R"({ type = "network", port = -1 })", false, 0},
      {R"({ type = "network", port = -9223372036854775808 })", false, 0},
      {R"({ type = "file", path = "a", speed = 0 })", true, 0},
      {R"({ type = "file", path = "a", speed = 4294967295 })", true, 4294967295u},
      {R"({ type = "file", path = "a", speed = 0o37777777777 })", true, 4294967295u},
      {R"({ type = "file", path = "a", speed = 4294967296 })", false, 0},
      {R"({ type = "file", path = "a", speed = -1 })", false, 0},
      {R"({ type = "file", path = "a", speed = 9223372036854775808 })", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto read = read_entry(c.entry);
    // The message is fetched only for a refusal, since an accepted result has no error to ask.
    ASSERT_EQ(read.ok(), c.accepted) << (read.ok() ? "" : read.error().message());
    if (!c.accepted) {
      // Which wording applies depends on the step that refuses. 65536 fits a signed 64-bit
      // integer, so it parses and the field's range check refuses it. 9223372036854775808 is 2^63,
      // one past the largest such integer, so parsing already fails. Only the start of the first
      // wording is compared because the number follows it.
      EXPECT_TRUE(read.error().reason().starts_with("invalid value: integer `") ||
                  read.error().reason() == "integer out of the signed 64-bit range")
          << read.error().reason();
      // A refused row has no value, so the field checks below must not run for it.
      continue;
    }
    // The accessor for the other kind returns null, so one of the two blocks runs for an accepted
    // row and `value` is compared with the field that its entry sets.
    if (const auto* network = read.value().network()) {
      EXPECT_EQ(network->port, c.value);
    }
    if (const auto* file = read.value().file()) {
      EXPECT_EQ(file->speed, c.value);
    }
  }
}

TEST(SourceConfigRead, TablesFromArrayOfTablesHeadersPointAtTheHeader) {
  const auto update = parse_source_manager_update("[[source]]\ntype = \"network\"\n\n[[source]]\nlabel = 'x'\n");
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error().reason(), "missing field `type`");
  // The optional position is compared directly with a value, and an empty optional is unequal to
  // it, so no separate presence check is needed.
  EXPECT_EQ(update.error().position(), (TextPosition{4, 1, "[[source]]"}));
}

// Asking for the wrong kind gives a null pointer instead of failing, so callers can test the
// pointer and skip the check of the kind.
TEST(SourceConfigRead, KindAccessors) {
  const SourceConfig network = NetworkSourceConfig{.port = 1};
  const SourceConfig file = FileSourceConfig{.path = "p"};
  EXPECT_EQ(network.kind(), SourceConfig::Kind::Network);
  EXPECT_TRUE(network.is_network());
  EXPECT_FALSE(network.is_file());
  ASSERT_NE(network.network(), nullptr);
  EXPECT_EQ(network.network()->port, 1);
  EXPECT_EQ(network.file(), nullptr);
  EXPECT_EQ(file.kind(), SourceConfig::Kind::File);
  ASSERT_NE(file.file(), nullptr);
  EXPECT_EQ(file.file()->path, "p");
  EXPECT_EQ(file.network(), nullptr);
  // These names are the same texts that the reader accepts for `type`.
  EXPECT_EQ(source_type_name(SourceConfig::Kind::Network), "network");
  EXPECT_EQ(source_type_name(SourceConfig::Kind::File), "file");
  // Equality compares the kind and every field.
  EXPECT_NE(network, SourceConfig(NetworkSourceConfig{.port = 2}));
  // The two differ in speed alone, 0 against the default of 100.
  EXPECT_NE(SourceConfig(FileSourceConfig{.path = "p", .speed = 0}), file);
  EXPECT_EQ(SourceConfig(FileSourceConfig{.path = "p"}), file);
}

}  // namespace
}  // namespace orvane
