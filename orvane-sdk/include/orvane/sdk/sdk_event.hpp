// SdkEvent: what the root actor tells the code above the core about sensors
// and sources that come and go. Only the handle travels; manager addresses
// stay inside the core.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane {

struct SourceManagerEvent;
struct SensorManagerEvent;

struct SdkEvent {
  /// The variants, in declaration order.
  enum class Kind : std::uint8_t {
    SensorCreated = 0,  ///< a Sensor was created for the handle, new or as a replacement
    SensorRemoved = 1,  ///< the sensor manager removed the sensor's actor
    SourceAdded = 2,    ///< a network or file source was added (source handle)
    SourceRemoved = 3,  ///< a source terminated and was removed (source handle)
  };

  Kind kind = Kind::SensorCreated;
  std::uint64_t handle = 0;

  static constexpr SdkEvent sensor_created(std::uint64_t h) noexcept { return {Kind::SensorCreated, h}; }
  static constexpr SdkEvent sensor_removed(std::uint64_t h) noexcept { return {Kind::SensorRemoved, h}; }
  static constexpr SdkEvent source_added(std::uint64_t h) noexcept { return {Kind::SourceAdded, h}; }
  static constexpr SdkEvent source_removed(std::uint64_t h) noexcept { return {Kind::SourceRemoved, h}; }

  friend constexpr bool operator==(const SdkEvent&, const SdkEvent&) = default;
};

/// The variant's name, e.g. "SensorCreated".
std::string_view sdk_event_kind_name(SdkEvent::Kind kind) noexcept;

/// The event a source manager's event becomes; nothing for a source whose
/// settings changed.
std::optional<SdkEvent> sdk_event_of(const SourceManagerEvent& event);
/// The event a sensor manager's event becomes.
SdkEvent sdk_event_of(const SensorManagerEvent& event);

}  // namespace orvane
