// Sensor: the actor of one sensor. It owns the sensor's stages (selector,
// frame aggregator, processor and, once a calibration is set, calibrator and
// image organizer), wires them to the parser manager and to each other,
// keeps the sensor's latest information record, registers listeners with
// the right stage and holds the sensor's configuration interface once set up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/actor/actor.hpp"
#include "orvane/parser_manager/parser_manager.hpp"
#include "orvane/sensor/basic_sensor_info.hpp"
#include "orvane/sensor/calibration_stages.hpp"
#include "orvane/sensor/commands.hpp"
#include "orvane/sensor/frame_aggregator.hpp"
#include "orvane/sensor/processor.hpp"
#include "orvane/sensor/selector.hpp"
#include "orvane/sensor_config/sensor_scan/sensor_info.hpp"

namespace orvane::sensor {

/// How a Sensor reaches the parser manager: only the commands it posts.
struct ParserManagerLink {
  Recipient<parser_manager::command::ListenPoints> listen_points;
  Recipient<parser_manager::command::ListenRawPoints> listen_raw_points;
  Recipient<parser_manager::command::UnlistenRawPoints> unlisten_raw_points;
  Recipient<parser_manager::command::ListenWaveform> listen_waveform;
  Recipient<parser_manager::command::ListenSensorInfo> listen_sensor_info;
  Recipient<parser_manager::command::UnlistenSensorInfo> unlisten_sensor_info;
  Recipient<parser_manager::command::ListenPanicMessage> listen_panic_message;
  Recipient<parser_manager::command::Update> update;
  /// Already behind a lane: `ordered` gives the link back as it is. Set by
  /// `ordered` only; a Sensor must never wait for room at the parser manager.
  bool in_order = false;

  static ParserManagerLink of(const Address<ParserManager>& parser_manager);
  /// The same commands through one lane that never waits and keeps their
  /// order (`ordered_lane`); a command to a closed parser manager is refused
  /// as before. Made on the current runtime, unless the link is in order already.
  ParserManagerLink ordered() const;
};

/// The parser settings text that a Zenth calibration gives the sensor's parsers.
std::string zenth_parser_settings(std::uint64_t handle, const calibration::zenth::ZenthCalibration& calibration);

class Sensor : public Actor<Sensor> {
 public:
  using Error = SensorError;

  /// Creates the three permanent stages, labelled with the serial number of
  /// `basic_info`; without `info`, the information record holds only the
  /// handle, serial number and model of `basic_info`.
  Sensor(BasicSensorInfo basic_info, packet::SharedSensorInfo info, ParserManagerLink parser_manager,
         std::shared_ptr<const CalibrationStageFactory> stages = calibration_stages());
  Sensor(Sensor&&) noexcept = default;
  Sensor& operator=(Sensor&&) noexcept = default;
  ~Sensor();

  /// Wires the stages; a failure stops them again and ends the Sensor.
  Task<Result<void, Error>> post_start(Context<Sensor>& ctx);
  /// Finishes the set-ups taken before the stop, then stops every stage, all
  /// at once, and waits for each.
  Task<Result<void, Error>> post_stop(Context<Sensor>& ctx);

  Task<void> handle(packet::SharedSensorInfo info, Context<Sensor>& ctx);
  packet::SharedSensorInfo handle(command::GetSensorInfo) { return sensor_info_; }
  Task<Result<void, Error>> handle(command::ListenFrames m, Context<Sensor>& ctx);
  Task<Result<void, Error>> handle(command::ListenRawFrames m, Context<Sensor>& ctx);
  Task<Result<void, Error>> handle(command::ListenImage m, Context<Sensor>& ctx);
  Task<void> handle(command::SetFrameAggregationMode m, Context<Sensor>& ctx);
  Task<Result<void, Error>> handle(command::SetCalibration m, Context<Sensor>& ctx);
  /// Finds the sensor's local interface when not known yet (a discovery
  /// scan), loads its configuration definitions and keeps the configuration
  /// interface built from them. Only this Sensor's own state is used. The
  /// scan runs beside the Sensor's task, which serves its mailbox meanwhile;
  /// set-ups are carried out, and answered, one after the other in the order
  /// they came, each with the information record the Sensor held when it came.
  Task<void> handle(command::Setup m, Context<Sensor>& ctx, Replier<Result<void, Error>> reply);
  Task<void> handle(SetupScanEnded, Context<Sensor>& ctx);
  std::optional<sensor_config::SensorConfig> handle(GetConfigInterface) const { return config_interface_; }
  Task<void> handle(SupervisionEvent<Selector> event, Context<Sensor>& ctx);
  Task<void> handle(SupervisionEvent<FrameAggregator> event, Context<Sensor>& ctx);
  Task<void> handle(SupervisionEvent<Processor> event, Context<Sensor>& ctx);
  Task<void> handle(StageReport report, Context<Sensor>& ctx);

  /// Replaces the calibrator by a new one for `calibration`.
  Task<Result<void, Error>> create_calibrator(calibration::BoxCalibration calibration, std::uint32_t serial_number,
                                              Context<Sensor>& ctx);
  Task<Result<void, Error>> delete_calibrator();
  /// Replaces the image organizer; refused outside the Zenth family.
  Task<Result<void, Error>> create_image_organizer(const calibration::BoxCalibration& calibration,
                                                   std::uint32_t serial_number, Context<Sensor>& ctx);
  Task<Result<void, Error>> delete_image_organizer();

  /// The configuration definitions named by the sensor section `text`: its
  /// `config_defs` table written as a text, or the file named after the
  /// sensor's serial number, else after its model, in the `config_defs`
  /// directory.
  Result<std::string, SetupSensorConfigError> load_config_def_file(std::string_view text) const;

 private:
  using Discovered = std::optional<sensor_config::sensor_scan::BasicSensorInfo>;
  /// A set-up taken from the mailbox and not answered yet.
  struct PendingSetup {
    std::string text;
    packet::SharedSensorInfo info;
    Replier<Result<void, Error>> reply;
  };
  /// The discovery of the first pending set-up; aborted when dropped.
  struct SetupScan {
    OneShotReceiver<Discovered> outcome;
    JoinHandle<void> task;
    SetupScan(OneShotReceiver<Discovered> o, JoinHandle<void> t) : outcome(std::move(o)), task(std::move(t)) {}
    SetupScan(SetupScan&&) noexcept = default;
    SetupScan& operator=(SetupScan&& other) noexcept {
      if (this != &other) {
        abort();
        outcome = std::move(other.outcome);
        task = std::move(other.task);
      }
      return *this;
    }
    ~SetupScan() { abort(); }
    void abort() const {
      if (task.valid() && !task.is_finished()) task.abort();
    }
  };
  struct PermanentStages {
    Spawned<Selector> selector;
    Spawned<FrameAggregator> aggregator;
    Spawned<Processor> processor;
  };
  Sensor(BasicSensorInfo basic_info, packet::SharedSensorInfo info, ParserManagerLink parser_manager,
         std::shared_ptr<const CalibrationStageFactory> stages, PermanentStages permanent);

  std::uint32_t serial_number() const noexcept { return sensor_info_->info.serial_number; }
  Task<Result<void, Error>> initialize(Context<Sensor>& ctx, int& done);
  Task<void> undo_start(Context<Sensor>& ctx, int done);
  Task<void> stop_stages();
  Recipient<StageReport> stage_reports(Context<Sensor>& ctx);
  bool needs_discovery() const noexcept;
  void run_setups(Context<Sensor>& ctx);
  void scan_ended(Result<Discovered, RecvError> outcome);
  void finish_setup(PendingSetup setup);
  Task<void> finish_setups(Context<Sensor>& ctx);
  Result<void, SetupSensorConfigError> setup_config_interface(std::string_view text, const packet::SensorInfo& info);
  Result<std::string, SetupSensorConfigError> load_config_defs(std::string_view text,
                                                               const packet::SensorInfo& info) const;
  Task<void> stage_event(const char* name, bool permanent, StageReport::What what, std::optional<SensorError> error,
                         Context<Sensor>& ctx);
  template <class Query>
  Task<Result<void, Error>> install(CalibrationStage created, std::optional<CalibrationStage>& slot);
  Task<Result<void, Error>> remove(std::optional<CalibrationStage>& slot);
  Task<Result<void, Error>> activate_with_raw_points(const std::optional<CalibrationStage>& stage);

  BasicSensorInfo basic_info_;
  std::uint64_t handle_;
  packet::SharedSensorInfo sensor_info_;
  ParserManagerLink parser_manager_;
  std::shared_ptr<const CalibrationStageFactory> stages_;
  Address<Selector> selector_;
  std::optional<JoinHandle<void>> selector_task_;
  Address<FrameAggregator> aggregator_;
  std::optional<JoinHandle<void>> aggregator_task_;
  Address<Processor> processor_;
  std::optional<JoinHandle<void>> processor_task_;
  std::optional<CalibrationStage> calibrator_;
  std::optional<CalibrationStage> image_organizer_;
  std::optional<Recipient<StageReport>> stage_reports_;
  std::optional<sensor_config::SensorConfig> config_interface_;
  std::vector<PendingSetup> setups_;
  std::optional<SetupScan> scan_;
};

}  // namespace orvane::sensor
