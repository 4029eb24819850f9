/*
 * Checks the mapping from wire codes to sensor models, along with each model's name, channel count
 * and family. One table drives the known codes through the code lookup, the name, the spec search
 * and the family test. A second list feeds in codes that must fall back to Unknown.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <orvane/packet/sensor_model.hpp>

namespace orvane::packet {
namespace {

TEST(SensorModel, CodesNamesAndChannelCounts) {
  const struct {
    std::uint16_t code;
    const char* name;
    int channels;  // -1: no row
    bool zenth;
  } cases[] = {
      {0, "Unknown", -1, false},       {22, "Wulk-90", 64, false},   {24, "Kelmo-X90", 64, false},
      {25, "Quon-B1", 48, false},      {28, "Lurn-X90", 64, false},  {30, "Quon-B2", 48, false},
      {31, "Pibo-A2", 64, false},      {32, "Kelmo-X90P", 32, false}, {33, "Zenth", 192, true},
      {34, "Zenth-B2", 520, true},     {35, "Quon-B3", -1, false},   {36, "Kelmo-Zenth", 520, true},
      {37, "Quon-Zenth", 520, true},
  };
  for (const auto& c : cases) {
    const SensorModel model = sensor_model_from_code(c.code);
    EXPECT_EQ(static_cast<std::uint16_t>(model), c.code);
    EXPECT_EQ(display_name(model), c.name);
    const SensorSpec* sensor_spec = SENSOR_SPECS.find(model);
    EXPECT_EQ(sensor_spec ? int{sensor_spec->channel_count} : -1, c.channels) << c.code;
    EXPECT_EQ(is_zenth_family(model), c.zenth) << c.code;
  }
  // Of the 13 cases, codes 0 and 35 have no row, which leaves 11. A row added to the specs without
  // a case here fails this count.
  EXPECT_EQ(SENSOR_SPECS.size(), 11u);
}

TEST(SensorModel, UnknownCodesGiveUnknown) {
  // These are the gaps between known codes, the neighbours of both ends, and the largest 16-bit
  // value.
  for (std::uint16_t code : {1, 21, 23, 26, 27, 29, 38, 65535}) {
    EXPECT_EQ(sensor_model_from_code(code), SensorModel::Unknown) << code;
    std::ostringstream out;
    out << sensor_model_from_code(code);
    EXPECT_EQ(out.str(), "Unknown");
  }
}

}  // namespace
}  // namespace orvane::packet
