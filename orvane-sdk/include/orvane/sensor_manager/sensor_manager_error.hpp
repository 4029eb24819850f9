// SensorManagerError: the error of every fallible operation of the sensor
// manager, of its replies and of the configuration set-up tasks it starts.
#pragma once

#include <cstdint>
#include <string>

#include "orvane/runtime/error.hpp"
#include "orvane/sensor/sensor_error.hpp"

namespace orvane {

enum class SensorManagerErrorKind {
  ParseConfigFailed,
  ConnectToParserFailed,
  CreateSensorFailed,
  SetupSensorConfigFailed,
  SensorHandleNotFound,
  SensorSerialNumberNotFound,
  SensorError,
  SendMessageError,
  ReceiveMessageError,
};

class SensorManagerError final : public KindError<SensorManagerErrorKind> {
 public:
  using KindError::KindError;
  using Kind = SensorManagerErrorKind;

  /// The configuration text could not be read; the reader's error is the cause.
  static SensorManagerError parse_config_failed(BoxedError e) {
    return {Kind::ParseConfigFailed, "could not parse the config", std::move(e)};
  }
  static SensorManagerError connect_to_parser_failed(BoxedError e) {
    return {Kind::ConnectToParserFailed, "could not connect to the parser manager", std::move(e)};
  }
  static SensorManagerError create_sensor_failed(std::uint32_t serial_number, sensor::SensorError e) {
    return {Kind::CreateSensorFailed, "could not create sensor " + std::to_string(serial_number),
            box_error(std::move(e))};
  }
  /// Transparent: reads as the Sensor's last refusal of the set-up.
  static SensorManagerError setup_sensor_config_failed(sensor::SensorError e) {
    return {Kind::SetupSensorConfigFailed, Transparent{}, box_error(std::move(e))};
  }
  static SensorManagerError sensor_handle_not_found(std::uint64_t handle) {
    return {Kind::SensorHandleNotFound, "could not find a sensor with handle " + std::to_string(handle)};
  }
  static SensorManagerError sensor_serial_number_not_found(std::uint32_t serial_number) {
    return {Kind::SensorSerialNumberNotFound,
            "could not find a sensor with serial number " + std::to_string(serial_number)};
  }
  /// Transparent: reads exactly as the Sensor's error.
  static SensorManagerError sensor_error(sensor::SensorError e) {
    return {Kind::SensorError, Transparent{}, box_error(std::move(e))};
  }
  static SensorManagerError send_message(BoxedError e) {
    return {Kind::SendMessageError, "could not send message", std::move(e)};
  }
  static SensorManagerError receive_message(BoxedError e) {
    return {Kind::ReceiveMessageError, "could not receive message", std::move(e)};
  }
};

}  // namespace orvane
