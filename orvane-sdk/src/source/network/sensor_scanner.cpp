/*
 * Configures sensor discovery and passes what it finds to observers. A process-wide target,
 * guarded by a mutex, can override the settings and addresses of a scan; both scan factories take
 * a copy of it when they build one. SensorScanner::scan starts its scan, then converts and
 * publishes the results one by one from a bounded channel until that channel ends.
 */
#include "orvane/source/network/sensor_scanner.hpp"

#include <mutex>

#include "orvane/source/network/network_source.hpp"
#include "orvane/source/network/scanner_target.hpp"

namespace orvane {

namespace sc = sensor_config::sensor_scan;

namespace {

/// Discovery results that may run ahead of publishing.
constexpr std::size_t kResultCapacity = 8;

std::mutex target_mutex;
std::optional<ScannerTarget> target;

// Returns a copy, so the lock is not held while a scan is being built.
std::optional<ScannerTarget> current_target() {
  std::lock_guard lock(target_mutex);
  return target;
}

}  // namespace

// Affects scans built afterwards; nullopt removes the override.
void testing::set_scanner_target(std::optional<ScannerTarget> replacement) {
  std::lock_guard lock(target_mutex);
  target = std::move(replacement);
}

sc::SensorScan make_source_scan(const NetworkMode& mode) {
  sc::SensorScanBuilder builder;
  const auto aimed = current_target();
  if (aimed) builder.with_settings(aimed->settings);
  // The target's addresses win over the mode's own. With neither, in Port mode, the builder is
  // given no addresses.
  if (aimed && aimed->addresses) {
    builder.with_ip_addresses(*aimed->addresses);
  } else if (mode.kind != NetworkMode::Kind::Port) {
    const sensor_config::Ipv4Addr own = sensor_config::Ipv4Addr::from_u32(mode.address);
    builder.with_ip_addresses(std::span(&own, 1));
  }
  return builder.build();
}

sc::SensorScan make_setup_scan() {
  sc::SensorScanBuilder builder;
  if (const auto aimed = current_target()) {
    builder.with_settings(aimed->settings);
    if (aimed->addresses) builder.with_ip_addresses(*aimed->addresses);
  }
  return builder.build();
}

BasicSensorInfo to_basic_sensor_info(const sc::BasicSensorInfo& found, std::uint32_t local_ip) noexcept {
  BasicSensorInfo info;
  // Widened before the shift, which would otherwise lose the local half: local_ip 1 and sensor
  // address 2 give 0x100000002. This half comes from the caller, whereas info.local_ip below comes
  // from the reply.
  info.handle = (std::uint64_t{local_ip} << 32) | found.sensor_address.to_u32();
  info.serial_number = found.serial_number;
  info.local_ip = found.local_address.octets;
  info.sensor_ip = found.sensor_address.octets;
  info.model = found.model;
  info.origin = found.reply_kind == 0 ? sensor_origin::kCmi : sensor_origin::kCmd;
  return info;
}

Task<void> SensorScanner::scan() {
  auto [sender, results] = sc::InfoChannel::create(kResultCapacity);
  scan_.scan(std::move(sender));
  // The channel ends once every interface's discovery has ended.
  while (auto found = co_await results.recv()) {
    BasicSensorInfo info = to_basic_sensor_info(*found, local_ip_);
    // Awaited before the next recv, so slow observers let results pile up in the channel, up to
    // its capacity.
    co_await notify_observers(observers_, std::move(info));
  }
}

}  // namespace orvane
