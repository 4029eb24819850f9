// The C interface's internals that a host cannot reach one by one: version
// packing, text decoding, the control-flags fragment and word, and the export
// prologue.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "control_flags.hpp"
#include "export.hpp"
#include "orvane/logging/capture.hpp"
#include "orvane/logging/filter.hpp"
#include "orvane/sdk/sdk_config.hpp"
#include "text.hpp"
#include "version.hpp"

namespace orvane::cffi {
namespace {

TEST(VersionTest, PiecesPackLowestFirstAndBadPiecesCountAsZero) {
  const struct {
    const char* text;
    std::int32_t packed;
  } cases[] = {
      {"0.17.14", 921856},
      {"1.2.3.4", 1 | 2 << 8 | 3 << 16 | 4 << 24},
      {"1.2.3.4.5", 1 | 2 << 8 | 3 << 16 | 4 << 24},
      {"7", 7},
      {"", 0},
      {"256.1", 0 | 1 << 8},
      {"x.1.-1.+2", 0 | 1 << 8},
      {"1..2", 1 | 0 << 8 | 2 << 16},
      {"255.255.255.255", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(packed_version(c.text), c.packed) << c.text;
}

TEST(TextTest, InvalidSequencesBecomeOneReplacementEach) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"192.168.1.10", "192.168.1.10"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},              // overlong lead bytes are never valid
      {"\xE2\x82", fffd},                     // truncated: one replacement for the valid prefix
      {"\xE2\x82x", fffd + "x"},
      {"\xED\xA0\x80", fffd + fffd + fffd},   // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in.c_str()), c.out) << c.in;
}

TEST(ControlFlagsTest, FragmentNamesTheThreeModesOfTheWord) {
  const struct {
    std::uint32_t flags;
    const char* sensor;
    const char* ret;
    const char* intensity;
  } cases[] = {
      {0x12, "main_only", "first_return", "ambient"},
      {0x07, "normal", "both", "tof"},
      {0x1E, "normal", "both", "ambient"},
      {0x0C, "probe_only", "second_return", "ambient"},
      {0x02, "normal", "first_return", "ambient"},
      {0x20, "normal", "first_return", "ambient"},
      {0xFFFFFFFF, "normal", "both", "tof"},
  };
  for (const auto& c : cases) {
    const std::string expected = std::string("[sdk]\n") +
                                 "        [sdk.parser]\n"
                                 "        [sdk.parser.zenth]\n"
                                 "        handle = 7\n"
                                 "        sensor_mode = \"" + c.sensor + "\"\n"
                                 "        return_mode = \"" + c.ret + "\"\n"
                                 "        intensity_mode = \"" + c.intensity + "\"";
    EXPECT_EQ(control_flags_fragment(7, c.flags), expected) << std::hex << c.flags;
  }
  // Configuration integers are signed: the largest handle is written as -1.
  EXPECT_NE(control_flags_fragment(18446744073709551615ull, 0x12).find("handle = -1\n"), std::string::npos);
}

// The fragment goes to the Sdk's configuration reader, whose integers are
// signed 64-bit: a handle of 2^63 or more (a source on a local address of
// 128.0.0.0 or above) must still be readable and name the same sensor.
TEST(ControlFlagsTest, TheFragmentOfEveryHandleIsReadBackByTheSdk) {
  const std::uint64_t handles[] = {7, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xC0A80164C0A80105ull,
                                   18446744073709551615ull};
  for (const std::uint64_t handle : handles) {
    auto table = parse_config_toml(control_flags_fragment(handle, 0x12));
    if (!table.ok()) {
      ADD_FAILURE() << handle << ": " << table.error().message();
      continue;
    }
    const auto& zenth = table->at("parser").as_table().at("zenth");
    EXPECT_EQ(static_cast<std::uint64_t>(zenth.as_table().at("handle").as_integer()), handle);
  }
}

TEST(ControlFlagsTest, LegacyWordsAreReplacedAndOthersKept) {
  const std::uint32_t cases[][2] = {{0, 0x0A}, {8, 0x12}, {16, 0x1A}, {1, 1}, {24, 24}, {0x12, 0x12}};
  for (const auto& c : cases) EXPECT_EQ(replace_legacy_flags(c[0]), c[1]) << c[0];
}

TEST(ControlFlagsTest, EveryStoreIsANewGeneration) {
  ControlFlags flags;
  EXPECT_EQ(flags.load(), kInitialControlFlags);
  const auto start = flags.snapshot();
  const auto first = flags.store(0x07);
  const auto second = flags.store(0x07);
  EXPECT_EQ(first.generation, start.generation + 1);
  EXPECT_EQ(second.generation, first.generation + 1);
  EXPECT_EQ(flags.load(), 0x07u);
  EXPECT_EQ(flags.snapshot().generation, second.generation);
}

// Without an instance, only the prologue's own checks speak.
class PrologueTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_filter("trace"); }
  void TearDown() override { log::set_filter(""); }
  log::CaptureSink capture_;
};

TEST_F(PrologueTest, NullPointerComesBeforeTheInstanceCheckAndNeitherLogs) {
  int ran = 0;
  const int value = 1;
  const auto body = [&ran](SdkProxy&) -> Result<std::int32_t, BoxedError> {
    ++ran;
    return 0;
  };
  EXPECT_EQ(run_export<std::int32_t>("OrvaneProbe", -6, {&value, nullptr}, body), ORVANE_ERROR_INVALID_ARGUMENTS);
  EXPECT_EQ(run_export<std::int32_t>("OrvaneProbe", -6, {&value}, body), ORVANE_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(run_export<std::int64_t>("OrvaneProbe", -12, {}, body), std::int64_t{ORVANE_ERROR_NOT_INITIALIZED});
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(capture_.records().empty());
}

TEST_F(PrologueTest, ExceptionsBecomeTheFailureCodeWithTheirTextLogged) {
  const auto thrown = detail::guarded<std::int32_t>("OrvaneProbe", ORVANE_ERROR_FILE_IO, []() -> std::int32_t {
    throw std::runtime_error("disk on fire");
  });
  EXPECT_EQ(thrown, ORVANE_ERROR_FILE_IO);
  const auto odd = detail::guarded<std::int32_t>("OrvaneProbe", ORVANE_ERROR_GENERIC, []() -> std::int32_t { throw 42; });
  EXPECT_EQ(odd, ORVANE_ERROR_GENERIC);
  const auto lines = capture_.records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[0].target, "velorin");
  EXPECT_EQ(lines[0].text, "OrvaneProbe: disk on fire");
  EXPECT_EQ(lines[1].text, "OrvaneProbe: unknown failure");
}

}  // namespace
}  // namespace orvane::cffi
