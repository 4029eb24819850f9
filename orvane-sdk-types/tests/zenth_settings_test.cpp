/*
 * Feeds TOML settings texts to the stdv and hrad tables and checks what a lookup by sensor handle
 * returns afterwards. An accepted text is merged into the entry of its handle, so control flags
 * and calibration data can arrive separately. A refused text must leave the table as it was.
 * Handle 0 serves as the default for sensors without an entry of their own. The two parsers share
 * the `zenth` table but differ in which other table and which keys they read.
 */
#include <gtest/gtest.h>

#include <string>

#include <orvane/config/hostile_texts.hpp>
#include <orvane/packet/zenth_settings.hpp>

namespace orvane::packet {
namespace {

using zenth::IntensityMode;
using zenth::ReturnMode;

// The control-flag text as the parsers receive it (the parser manager lifts
// the `zenth` table to the top level).
std::string control_flags(const std::string& handle, const char* return_mode, const char* intensity_mode) {
  // The handle is inserted without quotes, so callers can pass a negative or hexadecimal integer
  // as it would appear in the text.
  return "[zenth]\nhandle = " + handle + "\nsensor_mode = \"normal\"\nreturn_mode = \"" + return_mode +
         "\"\nintensity_mode = \"" + intensity_mode + "\"\n";
}

// The calibrator's text: maps of 4096 entries, an offset and a threshold.
std::string calibrator(const std::string& handle, std::uint16_t first_entry, std::uint32_t threshold) {
  // The first entry is set apart from the 39s that follow, which lets a test check that the array
  // is read from its front. The loop starts at 1 to end up with 4096 entries in total.
  std::string map = "[" + std::to_string(first_entry);
  for (int i = 1; i < 4096; ++i) map += ", 39";
  map += "]";
  return "[zenth]\nhandle = " + handle + "\nrx_to_tx_map = " + map + "\nmain_to_probe_map = " + map +
         "\noffset = -12\nghost_threshold = " + std::to_string(threshold) + "\n";
}

// Matching is by exact, case-sensitive spelling: \"First\" and \"first\" are both listed, but
// \"FIRST\" is not accepted, nor is a hyphen in place of the underscore.
TEST(ZenthSettings, SpellingsAreExact) {
  const struct {
    const char* text;
    std::optional<ReturnMode> mode;
  } returns[] = {{"First", ReturnMode::First},   {"first", ReturnMode::First},   {"first_return", ReturnMode::First},
                 {"Second", ReturnMode::Second}, {"second", ReturnMode::Second}, {"second_return", ReturnMode::Second},
                 {"Both", ReturnMode::Both},     {"both", ReturnMode::Both},     {"both_returns", ReturnMode::Both},
                 {"FIRST", std::nullopt},        {"second-return", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : returns) EXPECT_EQ(zenth::return_mode_from_text(c.text), c.mode) << c.text;
  const struct {
    const char* text;
    std::optional<IntensityMode> mode;
  } intensities[] = {{"Tof", IntensityMode::Tof},
                     {"time_of_flight", IntensityMode::Tof},
                     {"tof", IntensityMode::Tof},
                     {"Ambient", IntensityMode::Ambient},
                     {"ambient", IntensityMode::Ambient},
                     {"AmbientX3", IntensityMode::AmbientX3},
                     {"ambient_x3", IntensityMode::AmbientX3},
                     {"ambientx3", IntensityMode::AmbientX3},
                     {"TOF", std::nullopt},
                     {"ambient-x3", std::nullopt}};
  for (const auto& c : intensities) EXPECT_EQ(zenth::intensity_mode_from_text(c.text), c.mode) << c.text;
}

TEST(ZenthSettings, ControlFlagsAndCalibratorAccumulateInOneEntry) {
  stdv::SettingsTable table;
  ASSERT_TRUE(table.update(control_flags("42", "second_return", "tof")).ok());
  ASSERT_TRUE(table.update(calibrator("42", 17, 250)).ok());
  // This pointer is used again after a further update of the same handle, so the test also relies
  // on that update changing the entry in place.
  const stdv::Config* c = table.lookup(42);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->return_mode, ReturnMode::Second);
  EXPECT_EQ(c->intensity_mode, IntensityMode::Tof);
  ASSERT_TRUE(c->rx_to_tx_map.has_value());
  EXPECT_EQ(c->rx_to_tx_map->size(), 4096u);
  EXPECT_EQ(c->rx_to_tx_map->front(), 17);
  EXPECT_EQ(c->ghost_threshold, 250u);

  // A later text changes only the keys it carries.
  ASSERT_TRUE(table.update("[zenth]\nhandle = 42\nreturn_mode = \"first\"\n").ok());
  // Read through the pointer obtained earlier, without a new lookup. The two fields checked below
  // were set by different texts, and neither is touched by this one.
  EXPECT_EQ(c->return_mode, ReturnMode::First);
  EXPECT_EQ(c->intensity_mode, IntensityMode::Tof);
  EXPECT_EQ(c->ghost_threshold, 250u);
}

// Zero is stored as an absent threshold, not as a threshold of 0. That holds both for a new entry,
// which is still created, and for one that already had 9.
TEST(ZenthSettings, GhostThresholdZeroUnsets) {
  stdv::SettingsTable table;
  ASSERT_TRUE(table.update("[zenth]\nhandle = 1\nghost_threshold = 0\n").ok());
  ASSERT_NE(table.lookup(1), nullptr);
  EXPECT_FALSE(table.lookup(1)->ghost_threshold.has_value());
  ASSERT_TRUE(table.update("[zenth]\nhandle = 1\nghost_threshold = 9\n").ok());
  EXPECT_EQ(table.lookup(1)->ghost_threshold, 9u);
  ASSERT_TRUE(table.update("[zenth]\nhandle = 1\nghost_threshold = 0\n").ok());
  EXPECT_FALSE(table.lookup(1)->ghost_threshold.has_value());
}

TEST(ZenthSettings, HandleZeroIsTheDefaultUntilASensorHasItsOwnEntry) {
  stdv::SettingsTable table;
  // There is no handle 0 entry to fall back on yet, so callers have to expect a null pointer here.
  EXPECT_EQ(table.lookup(5), nullptr) << "an empty table gives no settings";
  ASSERT_TRUE(table.update("[zenth]\nhandle = 0\nintensity_mode = \"ambient_x3\"\nghost_threshold = 7\n").ok());
  ASSERT_NE(table.lookup(5), nullptr);
  EXPECT_EQ(table.lookup(5)->intensity_mode, IntensityMode::AmbientX3);
  // The default is handed out as the very same entry, not as a copy made for handle 5.
  EXPECT_EQ(table.lookup(5), table.lookup(0));

  ASSERT_TRUE(table.update("[zenth]\nhandle = 5\nreturn_mode = \"both\"\n").ok());
  const stdv::Config* own = table.lookup(5);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->return_mode, ReturnMode::Both);
  // The default no longer applies, not even for fields the own entry leaves unset.
  EXPECT_FALSE(own->intensity_mode.has_value());
  // Entries are not combined at lookup: handle 5 loses the threshold of 7 as soon as it has an
  // entry, even though its own text never mentions one.
  EXPECT_FALSE(own->ghost_threshold.has_value());
  // Handle 6 still has no entry, so the default remains in force for it.
  EXPECT_EQ(table.lookup(6)->intensity_mode, IntensityMode::AmbientX3);
}

TEST(ZenthSettings, HandlesOfTwoToTheSixtyThreeAndAbove) {
  // Such handles are written as their two's-complement negative value.
  const struct {
    const char* text;
    std::uint64_t handle;
  } cases[] = {
      {"-1", 0xFFFFFFFFFFFFFFFFull},
      {"-9223372036854775808", 0x8000000000000000ull},
      {"-4564398214812794870", 0xC0A80001C0A8000Aull},  // local 192.168.0.1, sensor 192.168.0.10
      {"9223372036854775807", 0x7FFFFFFFFFFFFFFFull},
      {"0xC0A8", 0xC0A8},
  };
  // TOML integers are signed 64-bit values, so the upper half of the handle range can be written
  // only as negatives: -1 stands for 2^64 - 1. The table reads the bits back as unsigned.
  for (const auto& c : cases) {
    hrad::SettingsTable table;
    ASSERT_TRUE(table.update(control_flags(c.text, "first", "ambient_x3")).ok()) << c.text;
    ASSERT_NE(table.lookup(c.handle), nullptr) << c.text;
    EXPECT_EQ(table.lookup(c.handle)->intensity_mode, IntensityMode::AmbientX3) << c.text;
    // Flipping the lowest bit gives the neighbouring handle. Since no handle 0 entry exists, the
    // lookup must find nothing.
    EXPECT_EQ(table.lookup(c.handle ^ 1), nullptr) << "no other sensor gets the entry";
  }
}

TEST(ZenthSettings, RefusedTextsChangeNothing) {
  // Several texts fail by a single step: 65536 is one above the largest map entry and 4294967296
  // one above the largest threshold. One literal is split in two because a hex escape swallows the
  // hex digits after it, and the `b` would become part of \x83.
  const char* texts[] = {
      "[zenth\nhandle = 1",                                       // not TOML
      "[zenth]\nreturn_mode = \"first\"\n",                       // no handle
      "[zenth]\nhandle = \"1\"\n",                                // handle of the wrong type
      "[zenth]\nhandle = 18446744073709551615\n",                 // beyond a TOML integer, not clamped
      "[zenth]\nhandle = 1\nreturn_mode = \"TOF\"\n",             // unknown spelling
      "[zenth]\nhandle = 1\nintensity_mode = 2\n",                // wrong type
      "[zenth]\nhandle = 1\nrx_to_tx_map = [1, 65536]\n",         // entry out of range
      "[zenth]\nhandle = 1\nrx_to_tx_map = [1, -1]\n",            // entry out of range
      "[zenth]\nhandle = 1\nrx_to_tx_map = 3\n",                  // not an array
      "[zenth]\nhandle = 1\nghost_threshold = 4294967296\n",      // out of range
      "[zenth]\nhandle = 1\n[stdv]\nhandle = 1\n",                // both tables
      "zenth = 5\n",                                              // not a table
      ("[zenth]\nhandle = 1\nname = 'a\x83" "b'\n"),              // invalid UTF-8 in a literal string
      "[zenth]\nhandle = 1\nname = \"\xED\xA0\x80\"\n",              // an encoded surrogate
      // Found by fuzzing: made the TOML reader read past its buffer.
      "'ppKpppppppppp\x83pppppppppppppppppppppppppppppppppppppppppppppppppppppppp+'",
  };
  for (const char* text : texts) {
    stdv::SettingsTable table;
    // The table starts with an entry for handle 1, the handle most of the refused texts name, so a
    // partly applied text would show up as a changed field.
    ASSERT_TRUE(table.update("[zenth]\nhandle = 1\nreturn_mode = \"second\"\n").ok());
    auto result = table.update(text);
    EXPECT_FALSE(result.ok()) << text;
    EXPECT_EQ(table.lookup(1)->return_mode, ReturnMode::Second) << text;
    EXPECT_FALSE(table.lookup(1)->intensity_mode.has_value()) << text;
    // The size catches an entry added under another handle, which the lookups above would miss.
    EXPECT_EQ(table.size(), 1u) << text;
  }
}

TEST(ZenthSettings, TextsTheTomlLibraryMishandlesAreRefused) {
  for (const auto& c : config::testing::hostile_texts()) {
    SCOPED_TRACE(c.name);
    stdv::SettingsTable stdv_table;
    hrad::SettingsTable hrad_table;
    // One table begins with an entry and the other empty, so the loop covers both leaving settings
    // alone and not creating any.
    ASSERT_TRUE(stdv_table.update("[zenth]\nhandle = 1\nreturn_mode = \"second\"\n").ok());
    const auto stdv_result = stdv_table.update(c.text);
    ASSERT_FALSE(stdv_result.ok());
    // The check stops at the line number, so just the reason is pinned down. The printed message
    // is cut to 200 characters because it may be long.
    EXPECT_TRUE(stdv_result.error().message().starts_with("invalid parser settings text: " + c.reason + " at line "))
        << stdv_result.error().message().substr(0, 200);
    EXPECT_EQ(stdv_table.size(), 1u);
    EXPECT_EQ(stdv_table.lookup(1)->return_mode, ReturnMode::Second);
    EXPECT_FALSE(hrad_table.update(c.text).ok());
    EXPECT_EQ(hrad_table.size(), 0u);
  }
}

// An accepted text need not store anything. Ignored keys are not type-checked either: the last
// case gives `sensor_mode`, `offset` and `main_to_probe_map` types that differ from the ones the
// helpers above write, and both tables still take it.
TEST(ZenthSettings, TablesOfOtherParsersAndUnknownKeysAreIgnored) {
  const struct {
    const char* text;
    bool stdv_stores, hrad_stores;
  } cases[] = {
      {"init_list = [\"STDV\"]\n", false, false},
      {"[stdv]\nhandle = 3\nintensity_mode = \"tof\"\n", true, false},
      {"[hrad]\nhandle = 3\nintensity_mode = \"tof\"\n", false, true},
      {"[zenth]\nhandle = 3\nintensity_mode = \"tof\"\nsensor_mode = 17\noffset = [1]\nmain_to_probe_map = \"x\"\n",
       true, true},
  };
  for (const auto& c : cases) {
    stdv::SettingsTable stdv_table;
    hrad::SettingsTable hrad_table;
    ASSERT_TRUE(stdv_table.update(c.text).ok()) << c.text;
    ASSERT_TRUE(hrad_table.update(c.text).ok()) << c.text;
    EXPECT_EQ(stdv_table.lookup(3) != nullptr, c.stdv_stores) << c.text;
    EXPECT_EQ(hrad_table.lookup(3) != nullptr, c.hrad_stores) << c.text;
  }
}

// An unknown spelling makes the stdv table refuse the whole text. Here the key is not looked at,
// so the threshold beside it is still stored.
TEST(ZenthSettings, HradParserDoesNotReadReturnMode) {
  hrad::SettingsTable table;
  ASSERT_TRUE(table.update("[zenth]\nhandle = 2\nreturn_mode = \"sideways\"\nghost_threshold = 5\n").ok());
  ASSERT_NE(table.lookup(2), nullptr);
  EXPECT_EQ(table.lookup(2)->ghost_threshold, 5u);
}

}  // namespace
}  // namespace orvane::packet
