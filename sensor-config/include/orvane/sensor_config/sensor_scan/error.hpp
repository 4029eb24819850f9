// Why one interface's discovery ended other than by its time-out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <orvane/runtime/error.hpp>
#include <orvane/sensor_config/sensor_scan/sensor_info.hpp>

namespace orvane::sensor_config::sensor_scan {

class SensorScanError final : public Error {
 public:
  enum class Kind : std::uint8_t { Io = 0, SendMessage = 1, TooManyResponses = 2 };

  static SensorScanError io(std::error_code error) { return SensorScanError(Kind::Io, error, std::nullopt); }
  /// The channel was closed; carries the record that could not be delivered.
  static SensorScanError send_message(BasicSensorInfo undelivered) {
    return SensorScanError(Kind::SendMessage, {}, undelivered);
  }
  static SensorScanError too_many_responses() { return SensorScanError(Kind::TooManyResponses, {}, std::nullopt); }

  Kind kind() const noexcept { return kind_; }
  std::string_view name() const noexcept;
  const std::error_code& io_error() const noexcept { return io_; }
  const std::optional<BasicSensorInfo>& undelivered() const noexcept { return undelivered_; }
  /// `Io` shows the I/O error's own message.
  std::string message() const override;

  friend bool operator==(const SensorScanError& e, Kind k) noexcept { return e.kind_ == k; }

 private:
  SensorScanError(Kind kind, std::error_code io, std::optional<BasicSensorInfo> undelivered)
      : kind_(kind), io_(io), undelivered_(undelivered) {}
  Kind kind_;
  std::error_code io_;
  std::optional<BasicSensorInfo> undelivered_;
};

}  // namespace orvane::sensor_config::sensor_scan
