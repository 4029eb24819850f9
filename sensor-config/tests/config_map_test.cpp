// Configuration-definition texts read into a ConfigMap: the two kinds of
// entry, the base offset, aliases, default groups and names, and the
// refusals with their positions (the texts are untrusted).
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <orvane/config/hostile_texts.hpp>
#include <orvane/config/parse_error.hpp>
#include <orvane/sensor_config/config_map/config_map.hpp>

namespace orvane::sensor_config {
namespace {

// A refusal marks the test as failed but does not stop it; the caller goes on with an empty map.
ConfigMap read(const std::string& text) {
  auto map = ConfigMap::from_definitions(text);
  if (!map) ADD_FAILURE() << map.error().message();
  return map ? std::move(map).value() : ConfigMap();
}

/// The refusal of a text: the reader's error held by ParseConfigDefFailed.
struct Refusal {
  std::string message;
  std::string reason;  // the held error's reason without its position
  // Stays empty when the refusal does not hold a ConfigParseError.
  std::optional<TextPosition> position;
};

// The counterpart of read: here an accepted text is the failure, and the caller then gets an empty
// Refusal.
Refusal refuse(const std::string& text) {
  auto map = ConfigMap::from_definitions(text);
  if (map) {
    ADD_FAILURE() << "accepted: " << text;
    return {};
  }
  const SensorConfigError& e = map.error();
  EXPECT_EQ(e.kind(), SensorConfigError::Kind::ParseConfigDefFailed);
  // The reason starts as the whole message, so it equals the message unless a reader's error
  // replaces it below.
  Refusal r{e.message(), e.message(), std::nullopt};
  // A null inner error or one of another type gives a null pointer here, which leaves the position
  // unset.
  if (const auto* held = dynamic_cast<const ConfigParseError*>(e.inner().get())) {
    r.reason = held->reason();
    r.position = held->position();
  }
  return r;
}

// Keeps the map's iteration order, so comparing the result checks the order of entries as well as
// their presence.
std::vector<std::string> keys(const ConfigMap& map) {
  std::vector<std::string> out;
  for (const auto& [key, entry] : map) {
    EXPECT_EQ(key, entry.key);
    out.push_back(key);
  }
  return out;
}

// Comments, a global section and an empty memory section are all valid and add no entries.
TEST(ConfigMapRead, NothingToReadGivesAnEmptyMap) {
  for (const char* text : {"", "# no entries\n", "[global]\noffset = 4096\n", "[memory]\n"}) {
    // Names the text in a failure message, since all passes share the same source line.
    SCOPED_TRACE(text);
    EXPECT_TRUE(read(text).empty());
  }
}

// All four entries give offset 16. The two memory ones get the base added, 4096 + 16 = 4112, and
// the group "sys"; the transparent ones keep 16 and get "unknown". An entry without a category
// counts as transparent.
TEST(ConfigMapRead, BaseOffsetAndDefaultGroupByKindOfEntry) {
  const auto map = read(R"(
[global]
offset = 4096
note = "ignored"

[as_memory]
category = "memory"
offset = 16

[as_transparent]
offset = 16

[also_transparent]
category = "transparent"
offset = 16
value = [1, 2, 3]

[memory.in_memory]
offset = 16
)");
  // in_memory comes first although it is last in the text, because entries of the memory table
  // precede the top-level ones.
  EXPECT_EQ(keys(map), (std::vector<std::string>{"in_memory", "as_memory", "as_transparent", "also_transparent"}));
  const struct {
    const char* key;
    std::uint64_t offset;
    const char* group;
  } expected[] = {{"in_memory", 4112, "sys"},
                  {"as_memory", 4112, "sys"},
                  {"as_transparent", 16, "unknown"},
                  {"also_transparent", 16, "unknown"}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.key);
    const ConfigEntry* entry = map.find(e.key);
    // ASSERT_NE leaves the whole test on a missing key, so the pointer is not dereferenced when
    // null.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->offset, e.offset);
    EXPECT_EQ(entry->config_group, e.group);
  }
}

// Each entry uses the other spelling of the shared fields: label or name, description or desc,
// config or config_group. compact stands for memory in the same way.
TEST(ConfigMapRead, EveryFieldAndItsAlias) {
  const auto map = read(R"(
[compact.laser_power]
label = "Laser"
description = "power of the laser"
config = "optics"
offset = 0x10
length = 0o4
type = "u32"
unrestricted_write = true
readonly = false
mask = 0b1010

[scan_rate]
name = "Rate"
desc = "frames per second"
config_group = "timing"
offset = 8
length = 2
type = "u16"
blob = false
readonly = true
)");
  // The expected entries are compared as a whole, so fields not set here must keep their defaults.
  // The integers cover three notations: 0x10 is 16, 0o4 is 4 and 0b1010 is 10. Without a global
  // section no base is added, so the laser's offset stays 16.
  ConfigEntry laser;
  laser.key = "laser_power";
  laser.name = "Laser";
  laser.desc = "power of the laser";
  laser.config_group = "optics";
  laser.offset = 16;
  laser.length = 4;
  laser.type = ConfigType::u32;
  laser.unrestricted_write = true;
  laser.readonly = false;
  laser.mask = 10;
  ConfigEntry rate;
  rate.key = "scan_rate";
  rate.name = "Rate";
  rate.desc = "frames per second";
  rate.config_group = "timing";
  rate.offset = 8;
  rate.length = 2;
  rate.type = ConfigType::u16;
  // blob = false in the text has to equal the default, as it is not set here.
  rate.readonly = true;
  ASSERT_EQ(keys(map), (std::vector<std::string>{"laser_power", "scan_rate"}));
  EXPECT_EQ(*map.find("laser_power"), laser);
  EXPECT_EQ(*map.find("scan_rate"), rate);
}

// shared is placed first by the memory table; the top-level entry of the same key then replaces
// its content without moving it behind alpha.
TEST(ConfigMapRead, MemoryEntriesComeFirstAndALaterKeyTakesTheFirstPlace) {
  const auto map = read(R"(
[zeta]
offset = 1
[shared]
offset = 2
name = "Top"
[memory.shared]
offset = 3
name = "Memory"
[memory.alpha]
offset = 4
)");
  EXPECT_EQ(keys(map), (std::vector<std::string>{"shared", "alpha", "zeta"}));
  EXPECT_EQ(map.find("shared")->name, "Top");
  EXPECT_EQ(map.find("shared")->offset, 2u);
  // The memory entry would have had "sys", so "unknown" shows that the entry is replaced and not
  // merged.
  EXPECT_EQ(map.find("shared")->config_group, "unknown");
}

// A top-level "external" entry is left out of the map. Inside memory the category is ignored like
// an unknown field, so kept stays. The dropped entry also pairs f32 with a mask, which would be
// refused in an entry that is kept.
TEST(ConfigMapRead, CategoryCountsOnlyAtTheTopLevel) {
  const auto map = read(R"(
[memory.kept]
category = "external"
anything = "goes"
[dropped]
category = "external"
value = 5
offset = 1
type = "f32"
mask = 1
)");
  EXPECT_EQ(keys(map), std::vector<std::string>{"kept"});
  EXPECT_EQ(map.find("kept")->config_group, "sys");
}

// Without blob these entries would get "sys" or "unknown"; with it, a group is present only if the
// text gives one.
TEST(ConfigMapRead, BlobsGetNoDefaultGroup) {
  const auto map = read(R"(
[memory.raw]
blob = true
[memory.raw_grouped]
blob = true
config_group = "dump"
[top_raw]
blob = true
)");
  EXPECT_EQ(map.find("raw")->config_group, std::nullopt);
  EXPECT_EQ(map.find("raw_grouped")->config_group, "dump");
  EXPECT_EQ(map.find("top_raw")->config_group, std::nullopt);
}

// The last three texts are not known type names and fall back to f64, which also rules out a mask.
// "U8" among them shows that the names are case-sensitive.
TEST(ConfigMapRead, TypeTextsAndMasks) {
  const struct {
    const char* text;
    ConfigType type;
    bool mask_ok;
  } cases[] = {
      {"u8", ConfigType::u8, true},      {"u16", ConfigType::u16, true},    {"u32", ConfigType::u32, true},
      {"u64", ConfigType::u64, true},    {"i8", ConfigType::i8, false},     {"i16", ConfigType::i16, false},
      {"i32", ConfigType::i32, false},   {"i64", ConfigType::i64, false},   {"f32", ConfigType::f32, false},
      {"float", ConfigType::f32, false}, {"f64", ConfigType::f64, false},   {"double", ConfigType::f64, false},
      {"bool", ConfigType::f64, false},  {"U8", ConfigType::f64, false},    {"", ConfigType::f64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string entry = "[v]\ntype = \"" + std::string(c.text) + "\"\n";
    // Read without a mask first, so the type is checked even where adding a mask is refused.
    EXPECT_EQ(read(entry).find("v")->type, c.type);
    auto masked = ConfigMap::from_definitions(entry + "mask = 255\n");
    EXPECT_EQ(masked.ok(), c.mask_ok);
    if (!masked) {
      EXPECT_EQ(masked.error().message(), "only config with u8, u16, u32 and u64 type can have a mask");
    }
  }
  // Absent type: u8, and a mask is allowed.
  EXPECT_EQ(read("[v]\nmask = 1\n").find("v")->type, ConfigType::u8);
  // The same refusal for a memory entry.
  EXPECT_EQ(refuse("[memory.v]\ntype = \"i8\"\nmask = 1\n").message,
            "only config with u8, u16, u32 and u64 type can have a mask");
}

// A name is derived only when the text gives none or an empty one; a given label is kept
// unchanged.
TEST(ConfigMapRead, NamesDerivedFromKeys) {
  // Underscores and dots become spaces and the first character is upper-cased, so "_lead" gives "
  // lead" with a small l. Upper-casing follows Unicode and may lengthen the text, as sharp s
  // becomes SS. Some literals are split because a following letter such as e would be read as part
  // of the hexadecimal escape.
  const struct {
    const char* entry;
    const char* key;
    const char* name;
  } cases[] = {
      {"[max_range]\n", "max_range", "Max range"},
      {"[\"laser_power.max\"]\n", "laser_power.max", "Laser power max"},
      {"[max_range]\nname = \"\"\n", "max_range", "Max range"},
      {"[max_range]\nlabel = \"Kept as given\"\n", "max_range", "Kept as given"},
      {"[_lead]\n", "_lead", " lead"},
      {"[\"\"]\n", "", ""},
      {"[\"\xc3\x9f" "eta\"]\n", "\xc3\x9f" "eta", "SSeta"},  // sharp s: two capital S
      {"[\"\xc3\xa9t\xc3\xa9_x\"]\n", "\xc3\xa9t\xc3\xa9_x", "\xc3\x89t\xc3\xa9 x"},
      {"[\"\xef\xac\x81le\"]\n", "\xef\xac\x81le", "FIle"},  // the fi ligature
      {"[\"\xcf\x82\"]\n", "\xcf\x82", "\xce\xa3"},          // final sigma
      {"[\"1st\"]\n", "1st", "1st"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto map = read(c.entry);
    ASSERT_NE(map.find(c.key), nullptr);
    EXPECT_EQ(map.find(c.key)->name, c.name);
  }
}

TEST(ConfigMapRead, UnknownFieldOfATopLevelEntry) {
  // Ignored inside memory; the refusal's own text is checked below.
  EXPECT_EQ(keys(read("[memory.a]\noffset = 1\nfoo = 2\n")), std::vector<std::string>{"a"});
  // Reader errors anywhere come before it, and so do memory entries' refusals.
  EXPECT_EQ(refuse("[a]\nfoo = 1\n[b]\noffset = 'x'\n").reason,
            "invalid type: string \"x\", expected u64");
  // The memory entry stands later in the text, yet its refusal is reported instead of the unknown
  // field foo in [a].
  EXPECT_EQ(refuse("[a]\nfoo = 1\n[memory.m]\ntype = 'i8'\nmask = 1\n").message,
            "only config with u8, u16, u32 and u64 type can have a mask");
}

// The map's own refusals are plain messages: unlike the reader's errors they
// carry no position, and the whole message is the bare text.
TEST(ConfigMapRead, OwnRefusalsReadExactlyTheirText) {
  // The second case shows that an "external" entry is still checked for unknown fields, although
  // it would be dropped.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"[a]\noffset = 1\nfoo = 2\n", "unknown fields in config entry 'a': foo"},
      {"[b]\ncategory = \"external\"\nbar = 1\n", "unknown fields in config entry 'b': bar"},
      {"[memory.m]\noffset = 1\ntype = 'f32'\nmask = 1\n",
       "only config with u8, u16, u32 and u64 type can have a mask"},
      {"[t]\noffset = 1\ntype = 'i8'\nmask = 1\n", "only config with u8, u16, u32 and u64 type can have a mask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = refuse(c.text);
    EXPECT_EQ(r.message, c.message);
    EXPECT_FALSE(r.position.has_value());
  }
}

// Type errors and duplicates are refused in "external" entries too, although these never reach the
// map.
TEST(ConfigMapRead, ReaderRefusalsWithTheirPositions) {
  const struct {
    // A std::string and not a pointer, because the case with 64 binary digits is put together at
    // run time.
    std::string text;
    // An empty reason means that the wording is not compared, only the position.
    const char* reason;
    std::uint32_t line;
  } cases[] = {
      {"[global]\nnote = 1\n", "missing field `offset`", 1},
      {"global = 5\n", "invalid type: integer `5`, expected struct GlobalConfig", 1},
      {"global = []\n", "invalid length 0, expected struct GlobalConfig with 1 element", 1},
      {"global = [1, 2]\n", "invalid length 2, expected struct GlobalConfig with 1 element", 1},
      {"memory = 1\n", "invalid type: integer `1`, expected a map", 1},
      {"[memory]\na = 1\n", "invalid type: integer `1`, expected struct ConfigEntry", 2},
      {"a = 1\n", "invalid type: integer `1`, expected struct ConfigEntryDesHelper", 1},
      {"[a]\ncategory = 1\n", "invalid type: integer `1`, expected string or map", 2},
      {"[a]\ncategory = \"Memory\"\n",
       "unknown variant `Memory`, expected one of `memory`, `transparent`, `external`", 2},
      {"[a]\nname = \"x\"\nlabel = \"y\"\n", "duplicate field `name`", 3},
      {"[a]\ndescription = \"x\"\ndesc = \"y\"\n", "duplicate field `desc`", 3},
      {"[memory.a]\nconfig = \"x\"\nconfig_group = \"y\"\n", "duplicate field `config_group`", 3},
      {"[memory]\n[compact]\n", "duplicate field `memory`", 2},
      {"[a]\ncategory = \"external\"\nname = 1\n", "invalid type: integer `1`, expected a string", 3},
      {"[a]\ncategory = \"external\"\nname = \"x\"\nlabel = \"x\"\n", "duplicate field `name`", 4},
      {"[a]\noffset = -1\n", "invalid value: integer `-1`, expected u64", 2},
      {"[memory.a]\nlength = -4\n", "invalid value: integer `-4`, expected u64", 2},
      {"[a]\nmask = -1\n", "invalid value: integer `-1`, expected u64", 2},
      {"[a]\noffset = 1.5\n", "invalid type: floating point `1.5`, expected u64", 2},
      {"[a]\nblob = 1\n", "invalid type: integer `1`, expected a boolean", 2},
      {"[a]\ntype = 8\n", "invalid type: integer `8`, expected a string", 2},
      {"[global]\noffset = -4096\n", "invalid value: integer `-4096`, expected u64", 2},
      // Integers beyond the unsigned 64-bit range are refused, never clamped.
      {"[a]\nmask = 0x1_0000_0000_0000_0000\n", "integer out of the 64-bit range", 2},
      {"[a]\noffset = 18446744073709551616\n", "integer out of the 64-bit range", 2},
      {"[memory.a]\nlength = -9223372036854775809\n", "integer out of the 64-bit range", 2},
      // The library cannot read binary literals of more than 62 digits.
      {"[a]\nmask = 0b" + std::string(64, '1') + "\n", "binary integer longer than 62 digits", 2},
      {"[a\n", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = refuse(c.text);
    if (*c.reason != '\0') {
      EXPECT_EQ(r.reason, c.reason);
    }
    ASSERT_TRUE(r.position.has_value());
    EXPECT_EQ(r.position->line, c.line);
    // The message is the held error's, position included, with nothing added.
    EXPECT_EQ(r.message, r.reason + " at " + format_position(*r.position));
  }
}

// Values above the signed 64-bit maximum have to arrive unchanged in each notation and in each of
// the three fields.
TEST(ConfigMapRead, OffsetsLengthsAndMasksSpanTheUnsignedRange) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const auto map = read(
      "[global]\noffset = 0x8000_0000_0000_0000\n"
      "[memory.full]\ntype = 'u64'\nmask = 0xFFFFFFFFFFFFFFFF\nlength = 18446744073709551615\n"
      "[high]\noffset = 0o1_777_777_777_777_777_777_776\nmask = 9223372036854775808\n"
      "[low]\nmask = 0x7fffffffffffffff\n");
  const ConfigEntry* full = map.find("full");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->mask, max);
  EXPECT_EQ(full->length, max);
  // full gives no offset of its own, so it holds the base alone, 0x8000000000000000 or 2^63.
  EXPECT_EQ(full->offset, std::uint64_t{1} << 63);  // the base offset
  const ConfigEntry* high = map.find("high");
  ASSERT_NE(high, nullptr);
  // The octal text is a 1 followed by twenty sevens and a 6, one below the largest value.
  EXPECT_EQ(high->offset, max - 1);  // transparent: no base offset
  EXPECT_EQ(high->mask, std::uint64_t{1} << 63);
  EXPECT_EQ(map.find("low")->mask, std::uint64_t{std::numeric_limits<std::int64_t>::max()});
  // Other integers of a definition text pass the same range and are ignored.
  EXPECT_EQ(keys(read("[a]\nvalue = 18446744073709551615\n[memory.b]\nnote = 0xffffffffffffffff\n")),
            (std::vector<std::string>{"b", "a"}));
  // Given where a string is expected, such an integer is named as written.
  EXPECT_EQ(refuse("[a]\nname = 0xffffffffffffffff\n").reason,
            "invalid type: integer `18446744073709551615`, expected a string");
}

// The first two sums pass the signed range but still fit the unsigned one; the direct call to
// modify_entry is the case that wraps.
TEST(ConfigMapRead, LargestOffsetsWrapWithTheBaseOffset) {
  const auto map = read(
      "[global]\noffset = 0x7fffffffffffffff\n[memory.a]\noffset = 0x7fffffffffffffff\n"
      "[b]\ncategory = 'memory'\noffset = 2\nmask = 0x7fffffffffffffff\nlength = 9223372036854775807\n");
  // Twice 2^63 - 1 is 2^64 - 2, one below the maximum.
  EXPECT_EQ(map.find("a")->offset, std::numeric_limits<std::uint64_t>::max() - 1);
  // 2^63 - 1 plus 2 is 2^63 + 1; the shift binds more tightly than the bitwise or.
  EXPECT_EQ(map.find("b")->offset, std::uint64_t{1} << 63 | 1);
  EXPECT_EQ(map.find("b")->mask, std::uint64_t{std::numeric_limits<std::int64_t>::max()});

  ConfigEntry entry;
  entry.offset = 5;
  // The base offset is added modulo 2^64: 5 plus the maximum gives 4, and this is no error.
  ASSERT_TRUE(modify_entry(entry, "k", std::numeric_limits<std::uint64_t>::max(), "g").ok());
  EXPECT_EQ(entry.offset, 4u);
  EXPECT_EQ(entry.key, "k");
  // The entry had no name, so it is derived from the key passed in.
  EXPECT_EQ(entry.name, "K");
  EXPECT_EQ(entry.config_group, "g");
}

// The mask is checked last, so after a refusal the entry already has its new offset, name and
// group. Code that calls modify_entry must not take an error to mean that the entry is untouched.
TEST(ConfigMapRead, ARefusedMaskHasChangedTheEntryBefore) {
  ConfigEntry entry;
  entry.type = ConfigType::f64;
  entry.mask = 1;
  entry.offset = 1;
  const auto modified = modify_entry(entry, "late_key", 10, "sys");
  ASSERT_FALSE(modified.ok());
  EXPECT_EQ(modified.error().kind(), SensorConfigError::Kind::ParseConfigDefFailed);
  // 1 plus the base of 10.
  EXPECT_EQ(entry.offset, 11u);
  EXPECT_EQ(entry.name, "Late key");
  EXPECT_EQ(entry.config_group, "sys");
}

// Runs the shared list of hostile texts through from_definitions and compares reason, line and
// column, so a change in the wording or position of a refusal shows up here.
TEST(ConfigMapRead, HostileTextsAreRefusedByTheOneEntryPoint) {
  for (const auto& h : config::testing::hostile_texts()) {
    SCOPED_TRACE(h.name);
    // Literals up to 2^64 - 1 pass here; the test above reads them.
    const std::string reason = h.unsigned_reason.value_or(h.reason);
    if (reason.empty()) continue;
    const auto r = refuse(h.text);
    EXPECT_EQ(r.reason, reason);
    // Checked before the position is dereferenced, because a refusal by the map itself has none.
    ASSERT_TRUE(r.position.has_value());
    EXPECT_EQ(r.position->line, h.line);
    EXPECT_EQ(r.position->column, h.column);
  }
}

}  // namespace
}  // namespace orvane::sensor_config
