// The errors of a sensor's configuration interface: SensorConfigError, and
// NetworkHandlerError for the exchange with the sensor. Only the failure to
// read the configuration definitions is raised in this system; the other
// variants keep their place and messages for the configuration exchange.
#pragma once

#include <cstdint>
#include <string>

#include <orvane/runtime/error.hpp>

namespace orvane::sensor_config {

enum class NetworkHandlerErrorKind {
  OpenSocketFailed,
  SendError,
  RecvError,
  MismatchedSerialNumber,
  MismatchedSequenceId,
  ParseResponseFailed,
  CommandExecError,
  MissingPayload,
  MismatchedPayloadSize,
  MismatchedSegmentCount,
  UnsupportedCommand,
  CustomError,
};

/// Why an exchange of configuration packets with a sensor failed.
class NetworkHandlerError final : public KindError<NetworkHandlerErrorKind> {
 public:
  using Kind = NetworkHandlerErrorKind;

  static NetworkHandlerError open_socket_failed(IoError e);
  static NetworkHandlerError send_error(IoError e);
  static NetworkHandlerError recv_error(IoError e);
  static NetworkHandlerError mismatched_serial_number(std::uint32_t serial);
  static NetworkHandlerError mismatched_sequence_id(std::uint32_t id);
  static NetworkHandlerError parse_response_failed(BoxedError e);
  static NetworkHandlerError command_exec_error(BoxedError e);
  /// `command` names the command whose response lacked its payload.
  static NetworkHandlerError missing_payload(std::string command);
  static NetworkHandlerError mismatched_payload_size(std::uint64_t received, std::uint64_t requested);
  static NetworkHandlerError mismatched_segment_count(std::uint64_t received, std::uint64_t requested);
  static NetworkHandlerError unsupported_command(std::uint16_t command_type);
  /// Transparent: reads exactly as the error it holds.
  static NetworkHandlerError custom_error(BoxedError e);

  /// The variant's name and its fields, e.g. "MismatchedPayloadSize(3, 4)".
  const std::string& debug() const noexcept { return debug_; }

 private:
  using KindError::KindError;
  std::string debug_;
};

enum class SensorConfigErrorKind {
  ParseConfigDefFailed,
  NetworkHandlerError,
  InvalidConfig,
  InvalidValue,
  InvalidStringValue,
  InvalidBytesLength,
  InvalidMask,
  UseCmdOnCmi,
  UseCmiOnCmd,
};

/// The error of a sensor's configuration interface.
class SensorConfigError final : public KindError<SensorConfigErrorKind> {
 public:
  using Kind = SensorConfigErrorKind;

  /// The configuration definitions could not be read. Transparent: shows the
  /// held error's message and passes on its cause; `inner()` is the held error.
  static SensorConfigError parse_config_def_failed(BoxedError e);
  /// Transparent, like `parse_config_def_failed`.
  static SensorConfigError network_handler_error(NetworkHandlerError e);
  static SensorConfigError invalid_config(std::string name);
  static SensorConfigError invalid_value(std::string label, std::string type_expected);
  /// `source` is the conversion's own error, kept as the cause.
  static SensorConfigError invalid_string_value(std::string label, std::string type_expected, BoxedError source);
  static SensorConfigError invalid_bytes_length(std::string label, std::uint64_t length_expected);
  static SensorConfigError invalid_mask(std::string label);
  static SensorConfigError use_cmd_on_cmi();
  static SensorConfigError use_cmi_on_cmd();

  /// The variant's name and its fields, e.g. `InvalidMask { label: "x" }`.
  const std::string& debug() const noexcept { return debug_; }

 private:
  using KindError::KindError;
  std::string debug_;
};

}  // namespace orvane::sensor_config
