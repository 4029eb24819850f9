// The state of a sensor's configuration interface: its definitions, the
// lowest offset of every configuration group, and how the sensor is addressed
// (`@CMD` or `@CMI` packets, its addresses and a shared sequence counter).
// Built once per set-up; nothing changes it afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

#include <orvane/sensor_config/config_map/config_map.hpp>
#include <orvane/sensor_config/ipv4.hpp>

namespace orvane::sensor_config {

/// The largest size limit of a `@CMI` interface.
inline constexpr std::uint64_t kCmiSizeLimit = 65408;

/// Sequence counters shared by every copy of a handler.
struct CmdSequence {
  std::shared_ptr<std::atomic<std::uint16_t>> counter = std::make_shared<std::atomic<std::uint16_t>>(0);
};
struct CmiSequence {
  std::shared_ptr<std::atomic<std::uint32_t>> counter = std::make_shared<std::atomic<std::uint32_t>>(0);
};

/// How the sensor's configuration packets are sent; not the network sources'
/// socket handler.
struct NetworkHandler {
  std::variant<CmdSequence, CmiSequence> sequence;
  std::uint64_t size_limit = 0;
  std::uint64_t transport_option_1 = 0;
  std::uint64_t transport_option_2 = 0;
  std::uint32_t serial_number = 0;
  Ipv4Addr local_address;
  Ipv4Addr sensor_address;
  std::uint8_t transport_flag = 0;

  bool uses_cmd() const noexcept { return std::holds_alternative<CmdSequence>(sequence); }
  /// The counter's value, of either kind.
  std::uint32_t sequence_value() const noexcept;
};

/// Configuration group → the lowest offset among its entries.
using GroupOffsets = std::unordered_map<std::string, std::uint64_t>;

struct SensorConfig {
  NetworkHandler network_handler;
  std::shared_ptr<const ConfigMap> config_map;
  std::shared_ptr<const GroupOffsets> group_offsets;
};

/// The inputs of a SensorConfig.
struct SensorConfigBuilder {
  ConfigMap config_map;
  std::uint64_t size_limit = 0;
  std::uint64_t transport_option_1 = 0;
  std::uint64_t transport_option_2 = 0;
  std::uint32_t serial_number = 0;
  Ipv4Addr local_address;
  Ipv4Addr sensor_address;
  std::uint8_t transport_flag = 0;
  /// The sensor answered the discovery with a dump (`@CMD`), not `@RES` (`@CMI`).
  bool use_cmd = false;

  /// Takes the map over (never copied); a `@CMI` size limit is capped at
  /// `kCmiSizeLimit`.
  SensorConfig build() &&;
};

}  // namespace orvane::sensor_config
