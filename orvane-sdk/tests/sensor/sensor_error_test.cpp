// The reports of the sensor errors: own messages with their causes, and the
// transparent variants that read exactly as the error they wrap.
#include <gtest/gtest.h>

#include "orvane/config/parse_error.hpp"
#include "orvane/sensor/sensor_error.hpp"

namespace orvane::sensor {
namespace {

// Checks the texts that sensor errors produce, without a Sensor or a runtime. Both tests are
// tables: a row builds an error through its factory function and pairs it with the exact string
// expected. The first test follows the report, in which a message and its causes are joined by a
// colon and a space. The second follows the debug form, which nests variant names and payloads.
// Since whole strings are compared, a changed word, quote or space in a message fails its row.
TEST(SensorError, ReportsItsMessageAndCauses) {
  // Two levels deep, so that a row wrapping it shows the whole chain being followed: stopping at
  // the first cause would give "outer text" instead of "outer text: inner text".
  const auto inner = box_error(MessageError("outer text", box_error(MessageError("inner text"))));
  struct Case {
    const char* name;
    SensorError error;
    std::string report;
    // Whether cause() is non-null. It is false for the two variants that wrap nothing.
    bool has_cause;
  };
  // A transparent variant adds no segment of its own. The "custom" row therefore reads exactly as
  // inner does, while the transparent configuration error shows only the set-up prefix in front of
  // inner's two texts.
  const Case cases[] = {
      {"set-up without definitions",
       SensorError::setup_sensor_config_failed(SetupSensorConfigError::missing_config_def()),
       "could not setup the config interface: could not find the proper config definition file", true},
      {"set-up with an unknown model",
       SensorError::setup_sensor_config_failed(SetupSensorConfigError::unknown_sensor_model(99)),
       "could not setup the config interface: unknown sensor model: 99", true},
      {"a transparent configuration error",
       SensorError::setup_sensor_config_failed(SetupSensorConfigError::sensor_config_error(inner)),
       "could not setup the config interface: outer text: inner text", true},
      {"custom", SensorError::custom(inner), "outer text: inner text", true},
      {"send", SensorError::send_message(box_error(MessageError("channel closed"))),
       "could not send message: channel closed", true},
      {"receive", SensorError::receive_message(box_error(MessageError("channel closed"))),
       "could not receive message: channel closed", true},
      {"no organizer", SensorError::image_organizor_not_supported(), "image organizor could only be used by Zenth model",
       false},
      {"no interface", SensorError::missing_config_interface(), "config interface is not ready", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report(c.error), c.report);
    // Checked apart from the text, because the report of a transparent variant doesn't reveal
    // whether a cause is reachable from it.
    EXPECT_EQ(c.error.cause() != nullptr, c.has_cause);
  }
  // The model number stays readable as a value and is not only part of the message.
  EXPECT_EQ(SetupSensorConfigError::unknown_sensor_model(99).model(), 99);
}

// The debug form: the variant's name and, for variants with a payload, the
// payload's debug form in parentheses.
TEST(SensorError, DebugFormNamesTheVariantAndItsPayload) {
  // Used by two rows, once inside a set-up error and once boxed in a sensor error, so the same
  // payload has to print alike under both wrappers.
  const auto config = [] {
    return sensor_config::SensorConfigError::parse_config_def_failed(
        box_error(MessageError("only config with u8, u16, u32 and u64 type can have a mask")));
  };
  // The input line holds double quotes on purpose: the debug form has to escape them. Position 3,
  // 8 comes out as "span: 3:8". An error built without a position, as in the "no text" row, prints
  // neither input nor span.
  const auto parse = [] {
    return SetupSensorConfigError::parse_config_failed(
        box_error(ConfigParseError("missing field `offset`", TextPosition{3, 8, "[global] # \"x\""})));
  };
  // Holds the finished debug string instead of the error, which lets one table mix
  // SetupSensorConfigError and SensorError.
  struct Case {
    std::string debug;
    std::string expected;
  };
  // Payloads print in three ways: a number or a nested variant bare, a plain message in quotes,
  // and an error with fields in braces. The row ending in "gone\n" expects the line break as an
  // escape.
  const Case cases[] = {
      {SetupSensorConfigError::missing_config_def().debug(), "MissingConfigDef"},
      {SetupSensorConfigError::local_interface_not_found().debug(), "LocalInterfaceNotFound"},
      {SetupSensorConfigError::unknown_sensor_model(99).debug(), "UnknownSensorModel(99)"},
      {parse().debug(),
       R"(ParseConfigFailed(TomlError { message: "missing field `offset`", input: "[global] # \"x\"", span: 3:8 }))"},
      {SetupSensorConfigError::parse_config_failed(box_error(ConfigParseError("no text"))).debug(),
       R"(ParseConfigFailed(TomlError { message: "no text" }))"},
      {SetupSensorConfigError::read_config_failed(box_error(IoError::other("short read"))).debug(),
       R"(ReadConfigFailed("short read"))"},
      {SetupSensorConfigError::sensor_config_error(config()).debug(),
       R"(SensorConfigError(ParseConfigDefFailed("only config with u8, u16, u32 and u64 type can have a mask")))"},
      {SensorError::setup_sensor_config_failed(SetupSensorConfigError::unknown_sensor_model(7)).debug(),
       "SetupSensorConfigFailed(UnknownSensorModel(7))"},
      {SensorError::setup_sensor_config_failed(parse()).debug(),
       R"(SetupSensorConfigFailed(ParseConfigFailed(TomlError { message: "missing field `offset`", )"
       R"(input: "[global] # \"x\"", span: 3:8 })))"},
      {SensorError::image_organizor_not_supported().debug(), "ImageOrganizorNotSupported"},
      {SensorError::missing_config_interface().debug(), "MissingConfigInterface"},
      {SensorError::unspecified_local_interface().debug(), "UnspecifiedLocalInterface"},
      {SensorError::get_config_failed(box_error(config())).debug(),
       R"(GetConfigFailed(ParseConfigDefFailed("only config with u8, u16, u32 and u64 type can have a mask")))"},
      {SensorError::set_config_failed(box_error(sensor_config::SensorConfigError::use_cmd_on_cmi())).debug(),
       "SetConfigFailed(UseCmdOnCmi)"},
      {SensorError::send_command_failed(box_error(sensor_config::SensorConfigError::invalid_mask("x"))).debug(),
       R"(SendCommandFailed(InvalidMask { label: "x" }))"},
      // Other errors show their whole report, on one line.
      {SensorError::send_message(box_error(MessageError("channel closed", box_error(MessageError("gone\n"))))).debug(),
       R"(SendMessageError("channel closed: gone\n"))"},
      {SensorError::receive_message(box_error(MessageError("channel closed"))).debug(),
       R"(ReceiveMessageError("channel closed"))"},
      {SensorError::custom(box_error(SensorError::image_organizor_not_supported())).debug(),
       "Custom(ImageOrganizorNotSupported)"},
  };
  // Needs no trace: a failed comparison prints both strings, and they identify the row.
  for (const Case& c : cases) EXPECT_EQ(c.debug, c.expected);
}

}  // namespace
}  // namespace orvane::sensor
