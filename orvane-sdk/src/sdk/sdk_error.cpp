// The messages of SdkError and the wrapping of the managers' errors.
#include "orvane/sdk/sdk_error.hpp"

#include <array>

#include "orvane/config/parse_error.hpp"
#include "orvane/parser_manager/parser_manager_error.hpp"
#include "orvane/sensor_manager/sensor_manager_error.hpp"
#include "orvane/source_manager/source_manager_error.hpp"

namespace orvane {

namespace {

// Indexed by the numeric value of SdkErrorKind, so the order here has to follow the enum, and a
// new kind needs its name at the same position.
constexpr std::array<std::string_view, 15> kNames{
    "ParseConfigFailed",         "GenerateConfigFailed",      "StartSourceManagerFailed",
    "StartParserManagerFailed",  "StartSensorManagerFailed",  "UpdateSourceManagerFailed",
    "UpdateParserManagerFailed", "UpdateSensorManagerFailed", "SourceManagerError",
    "ParserManagerError",        "SensorManagerError",        "MissingManager",
    "SendMessageError",          "ReceiveMessageError",       "Custom",
};

// Both the reading and the writing of a configuration report this one message.
constexpr const char* kConfigMessage = "could not parse the config";

}  // namespace

std::string_view sdk_error_kind_name(SdkErrorKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  // A value past the table, such as 15, gives "Unknown" instead of reading out of bounds.
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

SdkError SdkError::parse_config_failed(ConfigParseError e) {
  return {Kind::ParseConfigFailed, kConfigMessage, box_error(std::move(e))};
}
// Its message equals that of parse_config_failed, so only the kind tells the two apart. The cause
// arrives already boxed.
SdkError SdkError::generate_config_failed(BoxedError e) {
  return {Kind::GenerateConfigFailed, kConfigMessage, std::move(e)};
}
// Each manager has three kinds of failure: "start" when pre_start cannot spawn it, "update" when
// update_managers gets an error in reply, and "failed" for forwarded commands and supervision
// reports.
SdkError SdkError::start_source_manager_failed(SourceManagerError e) {
  return {Kind::StartSourceManagerFailed, "could not start source manager", box_error(std::move(e))};
}
SdkError SdkError::start_parser_manager_failed(ParserManagerError e) {
  return {Kind::StartParserManagerFailed, "could not start parser manager", box_error(std::move(e))};
}
SdkError SdkError::start_sensor_manager_failed(SensorManagerError e) {
  return {Kind::StartSensorManagerFailed, "could not start sensor manager", box_error(std::move(e))};
}
// Keeps the manager's own error as the inner cause, which debug() reports; the message names only
// the step that failed.
SdkError SdkError::update_source_manager_failed(SourceManagerError e) {
  return {Kind::UpdateSourceManagerFailed, "could not config source manager", box_error(std::move(e))};
}
SdkError SdkError::update_parser_manager_failed(ParserManagerError e) {
  return {Kind::UpdateParserManagerFailed, "could not config parser manager", box_error(std::move(e))};
}
SdkError SdkError::update_sensor_manager_failed(SensorManagerError e) {
  return {Kind::UpdateSensorManagerFailed, "could not config sensor manager", box_error(std::move(e))};
}
// The typed overloads box the error and hand it to the BoxedError overloads below, so each message
// is written once. Supervision calls the boxed ones directly.
SdkError SdkError::source_manager_error(SourceManagerError e) { return source_manager_error(box_error(std::move(e))); }
SdkError SdkError::parser_manager_error(ParserManagerError e) { return parser_manager_error(box_error(std::move(e))); }
SdkError SdkError::sensor_manager_error(SensorManagerError e) { return sensor_manager_error(box_error(std::move(e))); }
SdkError SdkError::source_manager_error(BoxedError e) {
  return {Kind::SourceManagerError, "source manager failed", std::move(e)};
}
SdkError SdkError::parser_manager_error(BoxedError e) {
  return {Kind::ParserManagerError, "parser manager failed", std::move(e)};
}
SdkError SdkError::sensor_manager_error(BoxedError e) {
  return {Kind::SensorManagerError, "sensor manager failed", std::move(e)};
}
SdkError SdkError::missing_manager(std::string_view name) {
  // The one kind built here with no inner error. The name goes into the message, and also into
  // `manager_` for debug().
  SdkError e{Kind::MissingManager, std::string(name) + " is not started", nullptr};
  e.manager_ = std::string(name);
  return e;
}
// The message never got into the manager's mailbox, whereas receive_message means it was accepted
// but no reply came back.
SdkError SdkError::send_message(BoxedError e) { return {Kind::SendMessageError, "could not send message", std::move(e)}; }
SdkError SdkError::receive_message(BoxedError e) {
  return {Kind::ReceiveMessageError, "could not receive message", std::move(e)};
}
// Passes a tag where the other factories pass a message, so no text is given for this kind.
SdkError SdkError::custom(BoxedError e) { return {Kind::Custom, Transparent{}, std::move(e)}; }

std::string SdkError::debug() const {
  std::string out(sdk_error_kind_name(kind()));
  // Has to return before inner() is used, since this kind holds a null cause. For a manager named
  // X the result is `MissingManager("X")`.
  if (kind() == Kind::MissingManager) return out + "(\"" + manager_ + "\")";
  return out + "(\"" + report(inner()) + "\")";
}

}  // namespace orvane
