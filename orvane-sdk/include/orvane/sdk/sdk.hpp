// Sdk: the root actor of the core. It creates and supervises the source, parser
// and sensor managers, wires them to each other, applies every configuration
// update to them section by section, forwards the caller's queries and
// listener registrations to the manager that owns them, re-publishes the
// managers' events as SdkEvents and stops the managers in order when it stops.
//
//   auto table = parse_config_toml(serialize_config(config));   // the `sdk` table
//   Sdk sdk(std::move(*table));
//   sdk.register_observer(events);                             // before it runs
//   auto started = Sdk::run(std::move(sdk));                   // a runtime must be current
//   started->address.blocking_send(sdk::command::GetSensorCount{});
//
// Manager events and supervision reports reach the Sdk through lanes that never
// fill up, and SdkEvents leave it the same way, so neither a manager nor an
// observer that waits for the Sdk can ever be waited for by it in turn.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "orvane/actor/actor.hpp"
#include "orvane/config/toml.hpp"
#include "orvane/parser_manager/parser_manager.hpp"
#include "orvane/sdk/commands.hpp"
#include "orvane/sdk/sdk_config.hpp"
#include "orvane/sdk/sdk_error.hpp"
#include "orvane/sdk/sdk_event.hpp"
#include "orvane/sensor_manager/sensor_manager.hpp"
#include "orvane/source_manager/source_manager.hpp"

namespace orvane {

/// How the Sdk creates its managers. Each is supervised by `supervisor` and,
/// where it publishes events, has `observer` registered before it runs.
struct SdkManagers {
  using SourceManager = orvane::SourceManager;
  using ParserManager = orvane::ParserManager;
  using SensorManager = orvane::SensorManager;

  /// "sources": an empty source manager.
  static Result<Spawned<SourceManager>, SourceManagerError> spawn_source_manager(
      Recipient<SupervisionEvent<SourceManager>> supervisor, Recipient<SourceManagerEvent> observer);
  /// "parsers": built from the `parser` table of `config` (the default parser
  /// list when there is none); its pre_start starts the parsers here.
  static Result<Spawned<ParserManager>, ParserManagerError> spawn_parser_manager(
      const std::string& config, const Address<SourceManager>& source_manager,
      Recipient<SupervisionEvent<ParserManager>> supervisor);
  /// "sensors": no sensors, a time-out of 5 seconds.
  static Result<Spawned<SensorManager>, SensorManagerError> spawn_sensor_manager(
      const Address<ParserManager>& parser_manager, Recipient<SupervisionEvent<SensorManager>> supervisor,
      Recipient<SensorManagerEvent> observer);
};

namespace detail {
/// Posted by the Sdk's supervision lane of manager M when M's task ended
/// without reporting its termination (an exception ended it).
template <class M>
struct ManagerLost {};
}  // namespace detail

/// The root actor, over the way it creates its managers (`SdkManagers`, or
/// stand-ins in tests).
template <class Managers>
class BasicSdk : public Actor<BasicSdk<Managers>> {
 public:
  using Error = SdkError;
  using SourceManagerType = typename Managers::SourceManager;
  using ParserManagerType = typename Managers::ParserManager;
  using SensorManagerType = typename Managers::SensorManager;
  using Ctx = Context<BasicSdk>;
  /// Requests of many host threads queue here while a manager works.
  static constexpr std::size_t mailbox_capacity = 32;

  /// Takes the `sdk` table that `parse_config_toml` returns; it is kept as text.
  explicit BasicSdk(const config::TomlTable& sdk_table);

  /// Adds an observer of SdkEvents. Only before `run`; an index already
  /// registered keeps its entry.
  void register_observer(Recipient<SdkEvent> recipient);

  /// Starts the Sdk with the label "sdk" and a mailbox of 32: pre_start runs on
  /// this thread (it creates the managers and every parser), then the task is
  /// spawned. A runtime must be current. pre_start's error comes back unchanged.
  static Result<Spawned<BasicSdk>, SdkError> run(BasicSdk sdk);

  /// The stored configuration: the `sdk` table's keys at the top level.
  const std::string& config() const noexcept { return config_; }

  /// Creates the source, parser and sensor managers, in this order.
  Result<void, SdkError> pre_start(Ctx& ctx);
  /// Registers the parser and sensor managers for the source manager's events,
  /// then applies the whole stored configuration; logs "Sdk is ready".
  Task<Result<void, SdkError>> post_start(Ctx& ctx);
  /// Stops the source, parser and sensor managers, in this order, each waited for.
  Task<Result<void, SdkError>> post_stop(Ctx& ctx);

  /// Hands the stored configuration to the managers of the sections marked present.
  Task<Result<void, SdkError>> update_managers(bool source, bool sensor, bool parser);

  Task<sdk::command::Reply> handle_command_register_parser(sdk::command::RegisterParser m);
  Task<sdk::command::Reply> handle_command_listen_points(sdk::command::ListenPoints m);
  Task<sdk::command::Reply> handle_command_listen_sensor_info(sdk::command::ListenSensorInfo m);
  Task<sdk::command::Reply> handle_command_listen_panic_message(sdk::command::ListenPanicMessage m);
  Task<sdk::command::Reply> handle_command_listen_frames(sdk::command::ListenFrames m);
  Task<sdk::command::Reply> handle_command_set_frame_aggregation_mode(sdk::command::SetFrameAggregationMode m);
  Task<sdk::command::GetSourceHandles::Reply> handle_command_get_source_handles(sdk::command::GetSourceHandles m);
  Task<sdk::command::GetSourceByHandle::Reply> handle_command_get_source_by_handle(sdk::command::GetSourceByHandle m);
  Task<sdk::command::GetSensorCount::Reply> handle_command_get_sensor_count(sdk::command::GetSensorCount m);
  Task<sdk::command::GetSensorHandles::Reply> handle_command_get_sensor_handles(sdk::command::GetSensorHandles m);
  Task<sdk::command::GetSensorInfoByHandle::Reply> handle_command_get_sensor_info_by_handle(
      sdk::command::GetSensorInfoByHandle m);
  Task<sdk::command::GetSensorInfoBySerialNumber::Reply> handle_command_get_sensor_info_by_serial_number(
      sdk::command::GetSensorInfoBySerialNumber m);
  Task<sdk::command::GetSensorByHandle::Reply> handle_command_get_sensor_by_handle(sdk::command::GetSensorByHandle m);

  // Message handlers.
  Task<sdk::command::Reply> handle(sdk::command::Update m, Ctx& ctx);
  Task<sdk::command::Reply> handle(sdk::command::RegisterParser m, Ctx& ctx);
  Task<sdk::command::Reply> handle(sdk::command::ListenPoints m, Ctx& ctx);
  Task<sdk::command::Reply> handle(sdk::command::ListenSensorInfo m, Ctx& ctx);
  Task<sdk::command::Reply> handle(sdk::command::ListenPanicMessage m, Ctx& ctx);
  Task<sdk::command::Reply> handle(sdk::command::ListenFrames m, Ctx& ctx);
  Task<sdk::command::Reply> handle(sdk::command::SetFrameAggregationMode m, Ctx& ctx);
  Task<sdk::command::GetSourceHandles::Reply> handle(sdk::command::GetSourceHandles m, Ctx& ctx);
  Task<sdk::command::GetSourceByHandle::Reply> handle(sdk::command::GetSourceByHandle m, Ctx& ctx);
  Task<sdk::command::GetSensorCount::Reply> handle(sdk::command::GetSensorCount m, Ctx& ctx);
  Task<sdk::command::GetSensorHandles::Reply> handle(sdk::command::GetSensorHandles m, Ctx& ctx);
  Task<sdk::command::GetSensorInfoByHandle::Reply> handle(sdk::command::GetSensorInfoByHandle m, Ctx& ctx);
  Task<sdk::command::GetSensorInfoBySerialNumber::Reply> handle(sdk::command::GetSensorInfoBySerialNumber m,
                                                                Ctx& ctx);
  Task<sdk::command::GetSensorByHandle::Reply> handle(sdk::command::GetSensorByHandle m, Ctx& ctx);
  Task<void> handle(SourceManagerEvent event, Ctx& ctx);
  Task<void> handle(SensorManagerEvent event, Ctx& ctx);
  Task<void> handle(SupervisionEvent<SourceManagerType> event, Ctx& ctx);
  Task<void> handle(SupervisionEvent<ParserManagerType> event, Ctx& ctx);
  Task<void> handle(SupervisionEvent<SensorManagerType> event, Ctx& ctx);
  Task<void> handle(detail::ManagerLost<SourceManagerType> lost, Ctx& ctx);
  Task<void> handle(detail::ManagerLost<ParserManagerType> lost, Ctx& ctx);
  Task<void> handle(detail::ManagerLost<SensorManagerType> lost, Ctx& ctx);

 private:
  /// An observer and the lane in front of it that the Sdk posts to.
  struct ObserverLane {
    Recipient<SdkEvent> observer;
    Recipient<SdkEvent> lane;
  };

  void publish(const SdkEvent& event);

  std::string config_;
  ObserverSet<SdkEvent> observers_;
  std::vector<ObserverLane> observer_lanes_;
  std::optional<Address<SourceManagerType>> source_manager_;
  std::optional<JoinHandle<void>> source_manager_handle_;
  std::optional<Address<ParserManagerType>> parser_manager_;
  std::optional<JoinHandle<void>> parser_manager_handle_;
  std::optional<Address<SensorManagerType>> sensor_manager_;
  std::optional<JoinHandle<void>> sensor_manager_handle_;
};

/// The root actor with the real managers.
using Sdk = BasicSdk<SdkManagers>;

extern template class BasicSdk<SdkManagers>;

}  // namespace orvane
