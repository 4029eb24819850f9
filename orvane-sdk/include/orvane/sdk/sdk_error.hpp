// SdkError: the error of the root actor's start, of every configuration update
// and of every request forwarded to a manager. Wrapping variants keep the
// manager's or the messaging layer's error as their cause, so a report shows
// the whole chain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "orvane/runtime/error.hpp"

namespace orvane {

class ConfigParseError;
class SourceManagerError;
class ParserManagerError;
class SensorManagerError;

/// The variants, in declaration order.
enum class SdkErrorKind : std::uint8_t {
  ParseConfigFailed = 0,
  GenerateConfigFailed = 1,
  StartSourceManagerFailed = 2,
  StartParserManagerFailed = 3,
  StartSensorManagerFailed = 4,
  UpdateSourceManagerFailed = 5,
  UpdateParserManagerFailed = 6,
  UpdateSensorManagerFailed = 7,
  SourceManagerError = 8,
  ParserManagerError = 9,
  SensorManagerError = 10,
  MissingManager = 11,
  SendMessageError = 12,
  ReceiveMessageError = 13,
  Custom = 14,
};

/// The variant's name, e.g. "SendMessageError".
std::string_view sdk_error_kind_name(SdkErrorKind kind) noexcept;

/// The names a missing manager is reported under.
inline constexpr std::string_view kSourceManagerName = "source_manager";
inline constexpr std::string_view kParserManagerName = "parser_manager";
inline constexpr std::string_view kSensorManagerName = "sensor_manager";

class SdkError final : public KindError<SdkErrorKind> {
 public:
  using Kind = SdkErrorKind;

  static SdkError parse_config_failed(ConfigParseError e);
  /// Raised by no operation; completes the type.
  static SdkError generate_config_failed(BoxedError e);
  static SdkError start_source_manager_failed(SourceManagerError e);
  static SdkError start_parser_manager_failed(ParserManagerError e);
  static SdkError start_sensor_manager_failed(SensorManagerError e);
  static SdkError update_source_manager_failed(SourceManagerError e);
  static SdkError update_parser_manager_failed(ParserManagerError e);
  static SdkError update_sensor_manager_failed(SensorManagerError e);
  static SdkError source_manager_error(SourceManagerError e);
  static SdkError parser_manager_error(ParserManagerError e);
  static SdkError sensor_manager_error(SensorManagerError e);
  /// The manager's variants around an error that is not the manager's own,
  /// such as the end of a manager's task without a termination report.
  static SdkError source_manager_error(BoxedError e);
  static SdkError parser_manager_error(BoxedError e);
  static SdkError sensor_manager_error(BoxedError e);
  /// `name` is one of the three manager names above.
  static SdkError missing_manager(std::string_view name);
  static SdkError send_message(BoxedError e);
  static SdkError receive_message(BoxedError e);
  /// Transparent: message and causes are those of `e`. Raised by no operation.
  static SdkError custom(BoxedError e);

  /// The carried name of `MissingManager`; empty for the other variants.
  const std::string& manager_name() const noexcept { return manager_; }

  /// The variant's name and, in parentheses, the carried value: the quoted
  /// name for `MissingManager`, the quoted report of the carried error otherwise.
  std::string debug() const;

 private:
  SdkError(Kind kind, std::string message, BoxedError cause) : KindError(kind, std::move(message), std::move(cause)) {}
  SdkError(Kind kind, Transparent, BoxedError inner) : KindError(kind, Transparent{}, std::move(inner)) {}
  std::string manager_;
};

}  // namespace orvane
