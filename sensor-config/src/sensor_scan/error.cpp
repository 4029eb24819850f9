/*
 * Gives a scan error a short name and a readable message by its kind; the Io message comes from
 * the stored error code, the others are fixed texts.
 */
#include <orvane/sensor_config/sensor_scan/error.hpp>

namespace orvane::sensor_config::sensor_scan {

std::string_view SensorScanError::name() const noexcept {
  switch (kind_) {
    case Kind::Io: return "Io";
    case Kind::SendMessage: return "SendMessage";
    case Kind::TooManyResponses: return "TooManyResponses";
  }
  // Reached only if kind_ matches none of the cases.
  return "Io";
}

std::string SensorScanError::message() const {
  switch (kind_) {
    case Kind::Io: return io_.message();
    case Kind::SendMessage: return "could not send message";
    case Kind::TooManyResponses:
      return "received more than 16 responses on the same interface, which is not expected";
  }
  return {};
}

}  // namespace orvane::sensor_config::sensor_scan
