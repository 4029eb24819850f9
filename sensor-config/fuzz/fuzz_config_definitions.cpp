// Configuration-definition texts as a sensor's set-up reads them: every text
// is read or refused with a message, and what is read holds together: each
// entry under its own key, every grouped entry no lower than its group's
// offset, and a group for each entry that is neither a blob nor grouped.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <orvane/sensor_config/config/sensor_config.hpp>
#include <orvane/sensor_config/config_map/config_map.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::sensor_config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto map = ConfigMap::from_definitions(text);
  if (!map) {
    if (map.error().kind() != SensorConfigError::Kind::ParseConfigDefFailed) {
      throw std::logic_error("a definition text failed other than to parse");
    }
    (void)map.error().message();
    (void)map.error().debug();
    return 0;
  }
  for (const auto& [key, entry] : *map) {
    if (entry.key != key) throw std::logic_error("entry stored under another key");
    if (!key.empty() && entry.name.empty()) throw std::logic_error("entry without a name");
    if (!entry.blob && !entry.config_group) throw std::logic_error("entry without a group");
    if (entry.mask && !mask_allowed(entry.type)) throw std::logic_error("mask on a type that allows none");
  }
  SensorConfigBuilder builder;
  builder.config_map = std::move(map).value();
  builder.size_limit = 1440;
  const SensorConfig config = std::move(builder).build();
  for (const auto& [key, entry] : *config.config_map) {
    if (!entry.config_group) continue;
    const auto group = config.group_offsets->find(*entry.config_group);
    if (group == config.group_offsets->end() || group->second > entry.offset) {
      throw std::logic_error("group offset above one of its entries");
    }
  }
  return 0;
}
