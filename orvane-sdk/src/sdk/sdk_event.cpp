// The SdkEvent that each manager event becomes.
#include "orvane/sdk/sdk_event.hpp"

#include <array>

#include "orvane/sensor_manager/commands.hpp"
#include "orvane/source_manager/source_manager.hpp"

namespace orvane {

// As with the error names, the position in the array is the enum value, so both orders have to
// match.
std::string_view sdk_event_kind_name(SdkEvent::Kind kind) noexcept {
  static constexpr std::array<std::string_view, 4> kNames{"SensorCreated", "SensorRemoved", "SourceAdded",
                                                          "SourceRemoved"};
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

// Only an added and a terminated source have a public counterpart; for other events the empty
// result tells the Sdk to publish nothing.
std::optional<SdkEvent> sdk_event_of(const SourceManagerEvent& event) {
  using E = SourceManagerEvent;
  if (const auto* added = std::get_if<E::SourceAdded>(&event.event)) return SdkEvent::source_added(added->handle);
  if (const auto* ended = std::get_if<E::SourceTerminated>(&event.event)) return SdkEvent::source_removed(ended->handle);
  return std::nullopt;
}

SdkEvent sdk_event_of(const SensorManagerEvent& event) {
  using E = SensorManagerEvent;
  if (const auto* created = std::get_if<E::SensorCreated>(&event.event)) return SdkEvent::sensor_created(created->handle);
  // std::get throws for any alternative but SensorDeleted, so a further kind of sensor event needs
  // its own branch before this line.
  return SdkEvent::sensor_removed(std::get<E::SensorDeleted>(event.event).handle);
}

}  // namespace orvane
