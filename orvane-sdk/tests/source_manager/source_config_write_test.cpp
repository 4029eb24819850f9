// Writing entries: key order, absent optional keys, and the round trip back
// through the reader, as TOML values and as text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_config_test_support.hpp"

namespace orvane {
namespace {

// Checks the TOML that write_source_config and write_source_list produce, first by its keys and
// value types, then by reading it back. keys_of lists a table's keys as iteration yields them, so
// the order checks depend on the table type keeping insertion order. samples() feeds both round
// trips: one hands the TOML values straight to the readers, the other formats them as text and
// parses that with parse_source_manager_update, which also exercises quoting and escaping.
std::vector<std::string> keys_of(const config::TomlValue& table) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : table.as_table()) keys.push_back(key);
  return keys;
}

// Configurations that cover every field, absent and present, and texts that
// need escaping.
const std::vector<SourceConfig>& samples() {
  // Built on the first call and then shared by reference. The rows include the largest port and
  // speed, an empty label that must stay distinct from an absent one, control characters, and
  // texts that look like TOML, such as `#not a comment` and `[[source]] = {x}`.
  static const std::vector<SourceConfig> list = {
      NetworkSourceConfig{},
      NetworkSourceConfig{.port = 0},
      NetworkSourceConfig{.port = 65535, .ip = "192.168.1.20", .multicast_group = "239.1.2.3", .auto_scan = true},
      NetworkSourceConfig{.multicast_group = "239.0.0.1"},
      FileSourceConfig{.path = "a.pcap"},
      FileSourceConfig{.path = "",
                       .label = "",
                       .start_without_index = true,
                       .auto_restart = true,
                       .start_paused = true,
                       .speed = 4294967295u},
      FileSourceConfig{.path = "C:\\dir\\\"quoted\" 'single'\n\t\x01\x7f \xc3\xa9.pcap", .label = "#not a comment", .speed = 0},
      FileSourceConfig{.path = "[[source]] = {x}", .auto_restart = true},
  };
  return list;
}

// Only the optional fields may be missing from the output. The others are written even at their
// default, so a default configuration still gives `port` and `auto_scan`.
TEST(SourceConfigWrite, TypeFirstThenFieldsInOrderWithoutAbsentKeys) {
  const struct {
    SourceConfig config;
    std::vector<std::string> keys;
  } cases[] = {
      {NetworkSourceConfig{}, {"type", "port", "auto_scan"}},
      {NetworkSourceConfig{.ip = "10.0.0.1"}, {"type", "port", "ip", "auto_scan"}},
      {NetworkSourceConfig{.multicast_group = "239.1.1.1"}, {"type", "port", "multicast_group", "auto_scan"}},
      {NetworkSourceConfig{.ip = "10.0.0.1", .multicast_group = "239.1.1.1"},
       {"type", "port", "ip", "multicast_group", "auto_scan"}},
      {FileSourceConfig{.path = "a"}, {"type", "path", "start_without_index", "auto_restart", "start_paused", "speed"}},
      {FileSourceConfig{.path = "a", .label = "l"},
       {"type", "path", "label", "start_without_index", "auto_restart", "start_paused", "speed"}},
  };
  for (const auto& c : cases) {
    const config::TomlValue written = write_source_config(c.config);
    SCOPED_TRACE(toml::format(written, 0));
    // Comparing whole lists catches a surplus or missing key as well as a wrong order.
    EXPECT_EQ(keys_of(written), c.keys);
  }
}

// Pins key names and types on their own, because a round trip would still pass if writer and
// reader shared the same wrong name. toml::find throws when the key is missing or has another
// type, which also fails the test.
TEST(SourceConfigWrite, ValuesAreWrittenWithTheirTomlTypes) {
  const config::TomlValue network =
      write_source_config(NetworkSourceConfig{.port = 2368, .ip = "10.0.0.1", .auto_scan = true});
  EXPECT_EQ(toml::find<std::string>(network, "type"), "network");
  EXPECT_EQ(toml::find<toml::integer>(network, "port"), 2368);
  EXPECT_EQ(toml::find<std::string>(network, "ip"), "10.0.0.1");
  EXPECT_EQ(toml::find<bool>(network, "auto_scan"), true);

  const config::TomlValue file = write_source_config(
      FileSourceConfig{.path = "p", .label = "l", .start_paused = true, .speed = 4294967295u});
  EXPECT_EQ(toml::find<std::string>(file, "type"), "file");
  EXPECT_EQ(toml::find<std::string>(file, "path"), "p");
  EXPECT_EQ(toml::find<std::string>(file, "label"), "l");
  EXPECT_EQ(toml::find<bool>(file, "start_without_index"), false);
  EXPECT_EQ(toml::find<bool>(file, "auto_restart"), false);
  EXPECT_EQ(toml::find<bool>(file, "start_paused"), true);
  // The largest u32 does not fit a signed 32-bit integer, so this fails if the writer narrows the
  // value on its way to TOML's 64-bit integers.
  EXPECT_EQ(toml::find<toml::integer>(file, "speed"), 4294967295);
}

TEST(SourceConfigWrite, WrittenEntriesReadBackEqual) {
  for (const SourceConfig& config : samples()) {
    const config::TomlValue written = write_source_config(config);
    SCOPED_TRACE(toml::format(written, 0));
    const auto read = read_source_config(written);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read.value(), config);
  }
  // The same samples once more as one list, which adds their order and number to what is compared.
  const config::TomlValue list = write_source_list(samples());
  ASSERT_TRUE(list.is_array());
  const auto read = read_source_list(list);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read.value(), samples());
}

// An absent key and an empty list must stay apart: nullopt writes no `source` key, while an empty
// vector writes an empty array that has to come back as a present, empty list.
TEST(SourceConfigWrite, WrittenTextReadsBackEqual) {
  const struct {
    std::optional<bool> allow_no_source;
    std::optional<std::vector<SourceConfig>> source;
  } cases[] = {
      {true, samples()},
      {false, std::vector<SourceConfig>{}},
      {std::nullopt, std::vector<SourceConfig>{FileSourceConfig{.path = "only.pcap"}}},
      {true, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    config::TomlTable table;
    if (c.allow_no_source) table.emplace("allow_no_source", config::TomlValue(*c.allow_no_source));
    if (c.source) table.emplace("source", write_source_list(*c.source));
    const std::string text = toml::format(config::TomlValue(std::move(table)));
    SCOPED_TRACE(text);
    const auto update = parse_source_manager_update(text);
    ASSERT_TRUE(update.ok()) << update.error().message();
    EXPECT_EQ(update.value(), (SourceManagerUpdate{c.allow_no_source, c.source}));
  }
}

// The order 2, network, 1 is neither sorted by path nor grouped by kind, so a writer that
// rearranged entries would be noticed.
TEST(SourceConfigWrite, ListKeepsOrderAndEmptyListIsAnEmptyArray) {
  const std::vector<SourceConfig> list = {FileSourceConfig{.path = "2"}, NetworkSourceConfig{.port = 1},
                                          FileSourceConfig{.path = "1"}};
  const config::TomlValue written = write_source_list(list);
  // The size is required first because the elements are then taken by index.
  ASSERT_EQ(written.as_array().size(), 3u);
  EXPECT_EQ(toml::find<std::string>(written.as_array()[0], "path"), "2");
  EXPECT_EQ(toml::find<toml::integer>(written.as_array()[1], "port"), 1);
  EXPECT_EQ(toml::find<std::string>(written.as_array()[2], "path"), "1");

  const config::TomlValue empty = write_source_list({});
  ASSERT_TRUE(empty.is_array());
  EXPECT_TRUE(empty.as_array().empty());
}

}  // namespace
}  // namespace orvane
