// The reports of the sensor errors: own messages with their causes, and the
// transparent variants that read exactly as the error they wrap.
#include <gtest/gtest.h>

#include "orvane/sensor/sensor_error.hpp"

namespace orvane::sensor {
namespace {

TEST(SensorError, ReportsItsMessageAndCauses) {
  const auto inner = box_error(MessageError("outer text", box_error(MessageError("inner text"))));
  struct Case {
    const char* name;
    SensorError error;
    std::string report;
    bool has_cause;
  };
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
    EXPECT_EQ(c.error.cause() != nullptr, c.has_cause);
  }
  EXPECT_EQ(SetupSensorConfigError::unknown_sensor_model(99).model(), 99);
}

}  // namespace
}  // namespace orvane::sensor
