// Reading the sensor manager's part of a configuration text: the time-out in
// its forms, the sensor section with "embedded" definitions and unknown keys,
// and the texts it refuses.
#include "orvane/sensor_manager/sensor_manager_config.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <orvane/config/hostile_texts.hpp>
#include <orvane/config/toml.hpp>

namespace orvane {
namespace {

// Feeds literal TOML texts to read_sensor_manager_update and checks the sensor flag, the optional
// time-out and the optional section it returns. The section comes back as text, so the accepting
// tests parse it again with parse_toml_text, once through keys_of to compare order and once to
// reach nested tables. The refusal test looks at the error's reason and position and also runs the
// shared hostile texts. No state passes between the tests, so their order does not matter.
constexpr double kNever = std::numeric_limits<double>::max();

/// The section read back, as "key=value" pairs in order: strings as written,
/// other values as a type error names them.
std::string keys_of(const std::string& section) {
  // EXPECT_TRUE records a failure but carries on, and the ASSERT macros cannot be used in a
  // function that returns a value, so the early return keeps a failed parse from being
  // dereferenced.
  auto parsed = config::parse_toml_text(section);
  EXPECT_TRUE(parsed.ok()) << section;
  if (!parsed.ok()) return {};
  std::string out;
  for (const auto& [k, v] : parsed->as_table()) {
    // Strings go in bare and other values through describe_value, so `config_defs=embedded` means
    // the word survived while `config_defs=map` means a table took its place.
    out += (out.empty() ? "" : ",") + k + "=" +
           (v.is_string() ? std::string(v.as_string().str) : config::describe_value(v));
  }
  return out;
}

TEST(SensorManagerUpdateRead, Texts) {
  struct Case {
    std::string name;
    std::string text;
    bool has_sensor;
    // Empty means no time-out may be reported at all. A time-out of the wrong type is different:
    // it must be reported, as 5.0.
    std::optional<double> timeout;
    // Empty also when the sensor table held nothing but the time-out, since that key is taken out
    // of the section.
    std::optional<std::string> section_keys;
  };
  const std::vector<Case> cases = {
      {"no sensor table", "[parser]\ninit_list = []\n", false, std::nullopt, std::nullopt},
      {"float time-out only", "[sensor]\ntimeout = 2.5\n", true, 2.5, std::nullopt},
      {"integer time-out gives the default", "[sensor]\ntimeout = 10\n", true, 5.0, std::nullopt},
      {"string time-out gives the default", "[sensor]\ntimeout = '7.0'\n", true, 5.0, std::nullopt},
      {"negative time-out never expires", "[sensor]\ntimeout = -1.0\n", true, kNever, std::nullopt},
      {"negative zero stays", "[sensor]\ntimeout = -0.0\n", true, -0.0, std::nullopt},
      {"section keeps its order without the time-out",
       "[sensor]\nconfig_defs = '/etc/defs'\ntimeout = 3.0\nretries = 2\n", true, 3.0,
       "config_defs=/etc/defs,retries=integer `2`"},
      {"unknown keys stay in the section, other tables are ignored",
       "allow_no_source = true\n[sensor]\nwhatever = 'x'\n[source]\nx = 1\n", true, std::nullopt, "whatever=x"},
      // The plain keys keep their order; a table can only follow them in TOML.
      {"embedded definitions replace the word",
       "[sensor]\nfirst = 1\nconfig_defs = 'embedded'\nlast = 2\n[config_defs.zenth]\nx = 1\n", true, std::nullopt,
       "first=integer `1`,last=integer `2`,config_defs=map"},
      {"embedded without a top-level table stays a word", "[sensor]\nconfig_defs = 'embedded'\n", true, std::nullopt,
       "config_defs=embedded"},
      {"Embedded with a capital is not recognized",
       "[sensor]\nconfig_defs = 'Embedded'\n[config_defs.zenth]\nx = 1\n", true, std::nullopt,
       "config_defs=Embedded"},
      {"a top-level table without the word is not used", "[sensor]\nother = 1\n[config_defs.zenth]\nx = 1\n", true,
       std::nullopt, "other=integer `1`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_sensor_manager_update(c.text);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->has_sensor, c.has_sensor);
    // Presence must match before the values are compared, because the dereferences below rely on
    // it.
    ASSERT_EQ(read->timeout.has_value(), c.timeout.has_value());
    if (c.timeout) {
      EXPECT_EQ(*read->timeout, *c.timeout);
      // -0.0 == 0.0 holds, so only the sign bit shows that a negative zero was kept.
      EXPECT_EQ(std::signbit(*read->timeout), std::signbit(*c.timeout));
    }
    ASSERT_EQ(read->sensor_section.has_value(), c.section_keys.has_value());
    if (c.section_keys) {
      EXPECT_EQ(keys_of(*read->sensor_section), *c.section_keys);
    }
  }
}

TEST(SensorManagerUpdateRead, EmbeddedDefinitionsArriveWhole) {
  auto read = read_sensor_manager_update(
      "[sensor]\nconfig_defs = 'embedded'\n[config_defs.zenth]\nname = 'z'\noffset = 12\n[config_defs.quon]\nsize = 4\n");
  ASSERT_TRUE(read.ok());
  auto section = config::parse_toml_text(*read->sensor_section);
  ASSERT_TRUE(section.ok());
  const auto& defs = section->as_table().at("config_defs").as_table();
  ASSERT_EQ(defs.size(), 2u);
  // The definitions must stay in written order: a table sorted by key would put quon first.
  EXPECT_EQ(defs.begin()->first, "zenth");
  EXPECT_EQ(defs.at("zenth").as_table().at("name").as_string().str, "z");
  EXPECT_EQ(defs.at("zenth").as_table().at("offset").as_integer(), 12);
  EXPECT_EQ(defs.at("quon").as_table().at("size").as_integer(), 4);
}

TEST(SensorManagerUpdateRead, RefusedTexts) {
  struct Case {
    std::string name;
    std::string text;
    // Empty when the wording is left unchecked; the text must still be refused with a position.
    std::string reason;
  };
  // 9223372036854775808 is 2^63, one above the largest signed 64-bit integer. The config_defs case
  // shows that its type is checked even when the sensor table does not ask for embedded
  // definitions.
  const std::vector<Case> cases = {
      {"sensor is no table", "sensor = 5\n", "invalid type: integer `5`, expected a table"},
      {"config_defs is no table", "config_defs = 'embedded'\n[sensor]\nx = 1\n",
       "invalid type: string \"embedded\", expected a table"},
      {"sensor given twice", "[sensor]\nx = 1\n[sensor]\ny = 2\n", ""},
      {"integer beyond 64 bits", "[sensor]\nhandle = 9223372036854775808\n", "integer out of the signed 64-bit range"},
      {"not TOML", "[sensor\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_sensor_manager_update(c.text);
    ASSERT_FALSE(read.ok());
    if (!c.reason.empty()) {
      EXPECT_EQ(read.error().reason(), c.reason);
    }
    EXPECT_TRUE(read.error().position().has_value());
  }
  for (const auto& c : config::testing::hostile_texts()) {
    SCOPED_TRACE(c.name);
    // Each hostile text runs alone and again below a sensor header, and the reason must be the
    // same in both places.
    for (const std::string& text : {c.text, "[sensor]\n" + c.text}) {
      auto read = read_sensor_manager_update(text);
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().reason(), c.reason);
    }
  }
}

}  // namespace
}  // namespace orvane
