/*
 * Turns builder settings into a SensorConfig, fixing the sequence kind and size limit by protocol
 * and deriving each group's lowest offset from the map before both tables are shared as const.
 */
#include <orvane/sensor_config/config/sensor_config.hpp>

#include <algorithm>
#include <utility>

namespace orvane::sensor_config {

std::uint32_t NetworkHandler::sequence_value() const noexcept {
  return std::visit([](const auto& s) { return static_cast<std::uint32_t>(s.counter->load()); }, sequence);
}

SensorConfig SensorConfigBuilder::build() && {
  NetworkHandler handler;
  if (use_cmd) {
    handler.sequence = CmdSequence{};
    handler.size_limit = size_limit;
  } else {
    handler.sequence = CmiSequence{};
    // The requested limit can lower this cap but not raise it.
    handler.size_limit = std::min(size_limit, kCmiSizeLimit);
  }
  handler.transport_option_1 = transport_option_1;
  handler.transport_option_2 = transport_option_2;
  handler.serial_number = serial_number;
  handler.local_address = local_address;
  handler.sensor_address = sensor_address;
  handler.transport_flag = transport_flag;

  GroupOffsets groups;
  for (const auto& [key, entry] : config_map) {
    if (!entry.config_group) continue;
    auto [at, added] = groups.try_emplace(*entry.config_group, entry.offset);
    // Keeps the minimum whatever the map's order: offsets 8, 4 and 12 in one group leave 4.
    if (!added && at->second > entry.offset) at->second = entry.offset;
  }
  // Moves the map out, so the groups must be complete by now.
  return SensorConfig{std::move(handler), std::make_shared<const ConfigMap>(std::move(config_map)),
                      std::make_shared<const GroupOffsets>(std::move(groups))};
}

}  // namespace orvane::sensor_config
