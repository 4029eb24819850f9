// The errors of the sensor pipeline: SensorError, answered by the Sensor and
// carried by its stages' supervision events, and SetupSensorConfigError, why
// the set-up of a sensor's configuration interface failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/runtime/error.hpp"
#include "orvane/sensor_config/config/error.hpp"

namespace orvane::sensor {

enum class SetupSensorConfigErrorKind {
  ParseConfigFailed,
  ReadConfigFailed,
  MissingConfigDef,
  UnknownSensorModel,
  LocalInterfaceNotFound,
  SensorConfigError,
};

class SetupSensorConfigError final : public KindError<SetupSensorConfigErrorKind> {
 public:
  using KindError::KindError;
  using Kind = SetupSensorConfigErrorKind;

  /// The configuration text is not TOML; the reader's error is the cause.
  static SetupSensorConfigError parse_config_failed(BoxedError e) {
    return {Kind::ParseConfigFailed, "could not parse the config", std::move(e)};
  }
  /// A definition file exists but cannot be read; the I/O error is the cause.
  static SetupSensorConfigError read_config_failed(BoxedError e) {
    return {Kind::ReadConfigFailed, "could not read the config file", std::move(e)};
  }
  static SetupSensorConfigError missing_config_def() {
    return {Kind::MissingConfigDef, "could not find the proper config definition file"};
  }
  /// Prints the numeric code, not a model name.
  static SetupSensorConfigError unknown_sensor_model(std::uint16_t model) {
    SetupSensorConfigError e{Kind::UnknownSensorModel, "unknown sensor model: " + std::to_string(model)};
    e.model_ = model;
    return e;
  }
  static SetupSensorConfigError local_interface_not_found() {
    return {Kind::LocalInterfaceNotFound, "could not find the local interface"};
  }
  /// Transparent: reads exactly as the configuration-state error it wraps.
  static SetupSensorConfigError sensor_config_error(BoxedError e) {
    return {Kind::SensorConfigError, Transparent{}, std::move(e)};
  }
  static SetupSensorConfigError sensor_config_error(sensor_config::SensorConfigError e) {
    return sensor_config_error(box_error(std::move(e)));
  }

  /// The model code of UnknownSensorModel (0 for the other kinds).
  std::uint16_t model() const noexcept { return model_; }

  /// The variant's name and, for variants with a payload, the payload's
  /// debug form in parentheses: `UnknownSensorModel(99)`, the reader error's
  /// fields for `ParseConfigFailed`, the configuration error's own debug form.
  std::string debug() const;

 private:
  std::uint16_t model_ = 0;
};

enum class SensorErrorKind {
  SetupSensorConfigFailed,
  ImageOrganizorNotSupported,
  MissingConfigInterface,
  UnspecifiedLocalInterface,
  GetConfigFailed,
  SetConfigFailed,
  SendCommandFailed,
  SendMessageError,
  ReceiveMessageError,
  Custom,
};

class SensorError final : public KindError<SensorErrorKind> {
 public:
  using KindError::KindError;
  using Kind = SensorErrorKind;

  static SensorError setup_sensor_config_failed(SetupSensorConfigError e) {
    return {Kind::SetupSensorConfigFailed, "could not setup the config interface", box_error(std::move(e))};
  }
  static SensorError image_organizor_not_supported() {
    return {Kind::ImageOrganizorNotSupported, "image organizor could only be used by Zenth model"};
  }
  static SensorError missing_config_interface() {
    return {Kind::MissingConfigInterface, "config interface is not ready"};
  }
  static SensorError unspecified_local_interface() {
    return {Kind::UnspecifiedLocalInterface, "could not determine the ip address of the local interface"};
  }
  static SensorError get_config_failed(BoxedError e) {
    return {Kind::GetConfigFailed, "could not get the config from the sensor", std::move(e)};
  }
  static SensorError set_config_failed(BoxedError e) {
    return {Kind::SetConfigFailed, "could not set the config to the sensor", std::move(e)};
  }
  static SensorError send_command_failed(BoxedError e) {
    return {Kind::SendCommandFailed, "could not send the command to the sensor", std::move(e)};
  }
  /// A post found the receiver's mailbox closed; the send error is the cause.
  static SensorError send_message(BoxedError e) { return {Kind::SendMessageError, "could not send message", std::move(e)}; }
  /// A reply channel closed without an answer; the receive error is the cause.
  static SensorError receive_message(BoxedError e) {
    return {Kind::ReceiveMessageError, "could not receive message", std::move(e)};
  }
  /// Transparent: reads exactly as the error it wraps.
  static SensorError custom(BoxedError e) { return {Kind::Custom, Transparent{}, std::move(e)}; }

  /// The variant's name and, for variants with a payload, the payload's
  /// debug form in parentheses: a set-up or configuration error's own debug
  /// form, the quoted report of any other error.
  std::string debug() const;
};

std::string_view setup_sensor_config_error_kind_name(SetupSensorConfigErrorKind kind) noexcept;
std::string_view sensor_error_kind_name(SensorErrorKind kind) noexcept;

}  // namespace orvane::sensor
