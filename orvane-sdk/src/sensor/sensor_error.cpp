// The debug forms of the sensor pipeline's errors.
#include "orvane/sensor/sensor_error.hpp"

#include <array>

#include "orvane/config/parse_error.hpp"
#include "orvane/logging/record.hpp"

namespace orvane::sensor {

namespace {

// Turns a sensor or set-up error into text by taking the name of its kind from a table and, for
// kinds that carry another error, adding that error's own debug form in brackets. The debug
// methods and debug_of call each other, so a chain of nested errors is written from the outermost
// to the innermost. Both tables are indexed by the numeric value of the kind, so their entries
// have to stand in the order of the enumerators.
constexpr std::array<std::string_view, 6> kSetupNames{
    "ParseConfigFailed",  "ReadConfigFailed",       "MissingConfigDef",
    "UnknownSensorModel", "LocalInterfaceNotFound", "SensorConfigError",
};

constexpr std::array<std::string_view, 10> kSensorNames{
    "SetupSensorConfigFailed", "ImageOrganizorNotSupported", "MissingConfigInterface", "UnspecifiedLocalInterface",
    "GetConfigFailed",         "SetConfigFailed",            "SendCommandFailed",      "SendMessageError",
    "ReceiveMessageError",     "Custom",
};

/// The debug form of a carried error: the error's own where it has one, else
/// its quoted report.
std::string debug_of(const BoxedError& e) {
  // An empty box still prints, so a Custom error that holds nothing reads Custom(None).
  if (!e) return "None";
  if (const auto* s = dynamic_cast<const SensorError*>(e.get())) return s->debug();
  if (const auto* s = dynamic_cast<const SetupSensorConfigError*>(e.get())) return s->debug();
  if (const auto* s = dynamic_cast<const sensor_config::SensorConfigError*>(e.get())) return s->debug();
  if (const auto* p = dynamic_cast<const ConfigParseError*>(e.get())) {
    std::string out = "TomlError { message: " + log::debug_quoted(p->reason());
    // The position is optional; without one the text closes right after the message.
    if (const auto& at = p->position()) {
      out += ", input: " + log::debug_quoted(at->line_text) + ", span: " + std::to_string(at->line) + ":" +
             std::to_string(at->column);
    }
    return out + " }";
  }
  return log::debug_quoted(report(*e));
}

template <std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, std::size_t i) noexcept {
  // A kind past the end of the table gives Unknown instead of a read out of range.
  return i < N ? names[i] : std::string_view("Unknown");
}

}  // namespace

std::string_view setup_sensor_config_error_kind_name(SetupSensorConfigErrorKind kind) noexcept {
  return name_of(kSetupNames, static_cast<std::size_t>(kind));
}

std::string_view sensor_error_kind_name(SensorErrorKind kind) noexcept {
  return name_of(kSensorNames, static_cast<std::size_t>(kind));
}

std::string SetupSensorConfigError::debug() const {
  std::string out(setup_sensor_config_error_kind_name(kind()));
  switch (kind()) {
    case Kind::MissingConfigDef:
    case Kind::LocalInterfaceNotFound:
      return out;
    // This kind carries a number instead of an error: model 7 gives UnknownSensorModel(7).
    case Kind::UnknownSensorModel:
      return out + "(" + std::to_string(model_) + ")";
    // A kind with no case of its own is taken to carry an error, so a new kind that carries none
    // needs a case above.
    default:
      return out + "(" + debug_of(inner()) + ")";
  }
}

std::string SensorError::debug() const {
  std::string out(sensor_error_kind_name(kind()));
  switch (kind()) {
    case Kind::ImageOrganizorNotSupported:
    case Kind::MissingConfigInterface:
    case Kind::UnspecifiedLocalInterface:
      return out;
    default:
      return out + "(" + debug_of(inner()) + ")";
  }
}

}  // namespace orvane::sensor
