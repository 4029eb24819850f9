// SensorManager: the actor that knows which sensors exist. It keeps one Sensor
// per sensor handle, creates it when a sensor first reports itself, replaces
// it when another sensor shows up under the same handle, drops sensors not
// heard of for longer than the time-out or whose source went away, hands every
// new Sensor the aggregation mode and the frame listeners, starts the set-up
// of each live sensor's configuration interface and publishes a
// SensorManagerEvent for every sensor that comes or goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvane/actor/actor.hpp"
#include "orvane/sensor/basic_sensor_info.hpp"
#include "orvane/sensor/sensor.hpp"
#include "orvane/sensor_manager/commands.hpp"
#include "orvane/sensor_manager/sensor_manager_error.hpp"
#include "orvane/source_manager/source_manager.hpp"

namespace orvane {

/// The monotonic clock the manager reads for `last_seen` and the time-out;
/// tests inject their own.
using SensorManagerClock = std::function<std::chrono::steady_clock::time_point()>;

/// The time-out the manager starts with, in seconds.
inline constexpr double kDefaultSensorTimeout = 5.0;

/// True for a handle of a sensor replayed from a capture (bits 32 to 39 all set).
constexpr bool is_replayed_handle(std::uint64_t handle) noexcept {
  return (handle & 0xFF00000000ULL) == 0xFF00000000ULL;
}

/// The manager's common form of a sensor's report built from an information
/// record: address fields from the handle, origin "information packet".
BasicSensorInfo basic_sensor_info_of(const packet::SensorInfo& info);

class SensorManager : public Actor<SensorManager> {
 public:
  using Error = SensorManagerError;
  using ContextType = CronContext<SensorManager>;

  /// One known sensor: its Sensor, that Sensor's task and what it was made for.
  struct SensorCell {
    std::chrono::steady_clock::time_point last_seen;
    Address<sensor::Sensor> address;
    JoinHandle<void> task;
    std::uint32_t serial_number = 0;
  };

  /// `observer`, when given, is registered before the manager starts (the
  /// Sdk). Every observer is reached through an unbounded lane, so publishing
  /// never waits on an observer that is itself waiting for the manager.
  explicit SensorManager(sensor::ParserManagerLink parser_manager,
                         std::optional<Recipient<SensorManagerEvent>> observer = std::nullopt,
                         SensorManagerClock clock = std::chrono::steady_clock::now);

  sensor::FrameAggregationMode aggregation_mode() const noexcept { return aggregation_mode_; }
  const std::optional<std::string>& sensor_section() const noexcept { return sensor_section_; }
  double timeout() const noexcept { return timeout_; }

  /// Subscribes the manager to the parsers' information records.
  Task<Result<void, Error>> post_start(CronContext<SensorManager>& ctx);
  /// Drops the sensors that have not been seen for longer than the time-out.
  Task<void> task(CronContext<SensorManager>& ctx);
  /// Stops every Sensor, all at once, and publishes their removal.
  Task<Result<void, Error>> post_stop(CronContext<SensorManager>& ctx);

  Task<void> handle(packet::SharedSensorInfo info, CronContext<SensorManager>& ctx);
  Task<void> handle(BasicSensorInfo info, CronContext<SensorManager>& ctx);
  Task<void> handle(SourceManagerEvent event, CronContext<SensorManager>& ctx);
  Task<void> handle(SupervisionEvent<sensor::Sensor> event, CronContext<SensorManager>& ctx);

  Task<Result<void, Error>> handle(sensor_manager::command::Reset, CronContext<SensorManager>& ctx);
  Task<Result<void, Error>> handle(sensor_manager::command::ListenFrames m, CronContext<SensorManager>& ctx);
  Task<Result<void, Error>> handle(sensor_manager::command::SetFrameAggregationMode m,
                                   CronContext<SensorManager>& ctx);
  Task<Result<packet::SharedSensorInfo, Error>> handle(sensor_manager::command::GetSensorInfoByHandle m,
                                                       CronContext<SensorManager>& ctx);
  Task<Result<packet::SharedSensorInfo, Error>> handle(sensor_manager::command::GetSensorInfoBySerialNumber m,
                                                       CronContext<SensorManager>& ctx);
  std::vector<std::uint64_t> handle(sensor_manager::command::GetSensorHandles);
  Result<Address<sensor::Sensor>, Error> handle(sensor_manager::command::GetSensorByHandle m);
  std::size_t handle(sensor_manager::command::GetSensorCount);
  Result<void, Error> handle(sensor_manager::command::Update m);

  /// Observer registrations: each new observer gets its own lane.
  Task<void> register_observer(Recipient<SensorManagerEvent> recipient);
  Task<void> unregister_observer(Recipient<SensorManagerEvent> recipient);

 private:
  using Table = std::unordered_map<std::uint64_t, SensorCell>;

  Task<void> handle_sensor_info(BasicSensorInfo info, packet::SharedSensorInfo record,
                                CronContext<SensorManager>& ctx);
  SensorCell create_sensor(const BasicSensorInfo& info, packet::SharedSensorInfo record,
                           CronContext<SensorManager>& ctx);
  Task<Result<void, Error>> initialize_new_sensor(const Address<sensor::Sensor>& address);
  /// Starts the configuration set-up of a new live Sensor (or warns that
  /// there is no sensor section); replayed sensors get none.
  void start_setup(const Address<sensor::Sensor>& address, const BasicSensorInfo& info);
  std::vector<std::uint64_t> all_handles() const;
  Task<Result<packet::SharedSensorInfo, Error>> sensor_info_of(const SensorCell& cell);
  /// Takes the cells of `handles` out of the table, stops them all at once,
  /// then publishes one SensorDeleted per handle in that order.
  Task<void> remove_sensors(std::vector<std::uint64_t> handles);
  Task<void> publish(SensorManagerEvent event);

  sensor::FrameAggregationMode aggregation_mode_ = sensor::FrameAggregationMode::parity();
  std::optional<std::string> sensor_section_;
  sensor::ParserManagerLink parser_manager_;
  /// What every sensor is given: the commands above behind one shared lane.
  std::optional<sensor::ParserManagerLink> sensors_link_;
  Table sensor_table_;
  std::unordered_set<Recipient<packet::SharedPoints>, RecipientHash<packet::SharedPoints>> frame_listeners_;
  ObserverSet<SensorManagerEvent> observers_;
  // The Sensors' supervision events: a termination report may be due while
  // the manager waits for that very Sensor to end.
  std::optional<Recipient<SupervisionEvent<sensor::Sensor>>> sensor_supervision_;
  double timeout_ = kDefaultSensorTimeout;
  SensorManagerClock clock_;
};

/// Stops one Sensor with Signal::Terminate (aborting it when the post fails)
/// and waits for its task.
Task<void> terminate_sensor(SensorManager::SensorCell cell);

/// Creates the manager as the Sdk does: label "sensors", periodic, mailbox of
/// 8, supervised by `supervisor` (reached through an unbounded lane, so a
/// report is never lost while the supervisor waits for the manager) and with
/// `observer` registered before it starts. A runtime must be current.
Result<Spawned<SensorManager>, SensorManagerError> spawn_sensor_manager(
    sensor::ParserManagerLink parser_manager, std::optional<Recipient<SupervisionEvent<SensorManager>>> supervisor,
    std::optional<Recipient<SensorManagerEvent>> observer, SensorManagerClock clock = std::chrono::steady_clock::now);

/// The configuration set-up of one new live Sensor, run as a detached task:
/// up to three `Setup` requests with the sensor section `text`, stopping at
/// the first success, a closed mailbox or a missing reply.
Task<Result<void, SensorManagerError>> setup_sensor_config(Recipient<sensor::command::Setup> sensor, std::string text,
                                                          std::uint32_t serial_number);

}  // namespace orvane
