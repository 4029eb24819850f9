// The set-up of a sensor's configuration interface: the discovery of the
// local interface on which the sensor answers, the loading of its
// configuration definitions (untrusted texts) and the SensorConfig built
// from them.
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "orvane/config/toml.hpp"
#include "orvane/logging/log.hpp"
#include "orvane/packet/sensor_model.hpp"
#include "orvane/runtime/utf8_path.hpp"
#include "orvane/runtime/utf8_text.hpp"
#include "orvane/sensor/sensor.hpp"
#include "orvane/source/network/scanner_target.hpp"

namespace orvane::sensor {

namespace {

constexpr const char* kTarget = "sensor";
namespace sc = sensor_config::sensor_scan;
using sensor_config::Ipv4Addr;

/// Definition files larger than this are refused unread: no definition
/// text comes near it, and the text is read whole.
constexpr std::uintmax_t kMaxDefinitionFileSize = 64u << 20;

// Fixed transport settings of every configuration interface.
constexpr std::uint64_t kSizeLimit = 1440;
constexpr std::uint64_t kTransportOption1 = 3;
constexpr std::uint64_t kTransportOption2 = 4000;
constexpr std::uint8_t kTransportFlag = 1;

/// The first record of the scan for `sensor`, or nothing once every
/// interface's discovery has ended. Returning releases the receiving end,
/// which ends the interface tasks still running; they hold nothing of the
/// Sensor.
Task<std::optional<sc::BasicSensorInfo>> discover(sc::SensorScan scan, Ipv4Addr sensor) {
  auto [sender, results] = sc::InfoChannel::create(8);
  scan.scan(std::move(sender));
  while (auto found = co_await results.recv()) {
    // Only the address identifies the sensor; its serial number may differ.
    if (found->sensor_address == sensor) {
      results.close();
      co_return *found;
    }
  }
  co_return std::nullopt;
}

/// The discovery of a set-up, run beside the Sensor's task: the outcome goes
/// to the Sensor, which is then told to take it.
Task<void> scan_for_setup(sc::SensorScan scan, Ipv4Addr sensor,
                          OneShotSender<std::optional<sc::BasicSensorInfo>> outcome, Address<Sensor> owner) {
  auto found = co_await discover(std::move(scan), sensor);
  if (!outcome.send(std::move(found)).ok()) co_return;
  // A stopped Sensor takes the outcome itself.
  (void)co_await owner.do_send(SetupScanEnded{});
}

SetupSensorConfigError read_failed(IoError e) { return SetupSensorConfigError::read_config_failed(box_error(std::move(e))); }

IoError too_large() {
  return IoError::other("the file is larger than " + std::to_string(kMaxDefinitionFileSize) + " bytes");
}

/// A whole definition file as text; it must be UTF-8. The size is checked
/// before reading and again while reading, since the file may grow.
Result<std::string, SetupSensorConfigError> read_definition_file(const std::filesystem::path& path,
                                                                 std::uintmax_t size) {
  if (size > kMaxDefinitionFileSize) return err(read_failed(too_large()));
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(read_failed(IoError(std::error_code(errno != 0 ? errno : EIO, std::generic_category()))));
  std::string text;
  std::array<char, 1 << 16> buffer;
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
    text.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxDefinitionFileSize) return err(read_failed(too_large()));
  }
  if (in.bad()) return err(read_failed(IoError(std::error_code(EIO, std::generic_category()))));
  if (!is_valid_utf8(text)) return err(read_failed(IoError::other("stream did not contain valid UTF-8")));
  return text;
}

/// The file's size when `path` names an existing regular file.
std::optional<std::uintmax_t> regular_file_size(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? std::uintmax_t{0} : size;
}

/// "kelmo_x90.toml" for model 24: the display name in lower case with "-" as "_".
std::optional<std::string> model_file_name(std::uint16_t code) {
  const auto model = packet::sensor_model_from_code(code);
  if (model == packet::SensorModel::Unknown) return std::nullopt;
  std::string name(packet::display_name(model));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  return name + ".toml";
}

}  // namespace

Result<std::string, SetupSensorConfigError> Sensor::load_config_def_file(std::string_view text) const {
  return load_config_defs(text, *sensor_info_);
}

Result<std::string, SetupSensorConfigError> Sensor::load_config_defs(std::string_view text,
                                                                     const packet::SensorInfo& info) const {
  auto document = config::parse_toml_text(text);
  if (!document) return err(SetupSensorConfigError::parse_config_failed(box_error(std::move(document).error())));
  const auto& top = document->as_table();
  const auto defs = top.find("config_defs");
  if (defs == top.end()) return err(SetupSensorConfigError::missing_config_def());
  // Embedded definitions, the same for every sensor.
  if (defs->second.is_table()) return config::format_toml_text(defs->second.as_table());
  if (!defs->second.is_string()) return err(SetupSensorConfigError::missing_config_def());

  const std::filesystem::path directory = utf8_path(defs->second.as_string().str);
  const std::filesystem::path by_serial = directory / (std::to_string(info.info.serial_number) + ".toml");
  ORVANE_DEBUG(kTarget, "Try to load config definitions from " + utf8_text(by_serial));
  if (const auto size = regular_file_size(by_serial)) return read_definition_file(by_serial, *size);

  const std::uint16_t model = info.info.model;
  const auto model_name = model_file_name(model);
  if (!model_name) return err(SetupSensorConfigError::unknown_sensor_model(model));
  const std::filesystem::path by_model = directory / *model_name;
  ORVANE_DEBUG(kTarget, "Try to load config definitions from " + utf8_text(by_model));
  if (const auto size = regular_file_size(by_model)) return read_definition_file(by_model, *size);
  return err(SetupSensorConfigError::missing_config_def());
}

Task<void> Sensor::handle(command::Setup m, Context<Sensor>& ctx, Replier<Result<void, SensorError>> reply) {
  setups_.push_back(PendingSetup{std::move(m.text), sensor_info_, std::move(reply)});
  run_setups(ctx);
  co_return;
}

Task<void> Sensor::handle(SetupScanEnded, Context<Sensor>& ctx) {
  if (!scan_) co_return;
  auto outcome = scan_->outcome.try_recv();
  if (!outcome) co_return;
  scan_.reset();
  scan_ended(std::move(*outcome));
  run_setups(ctx);
}

bool Sensor::needs_discovery() const noexcept {
  return Ipv4Addr(basic_info_.local_ip) == Ipv4Addr() || basic_info_.origin == sensor_origin::kNotDiscovered;
}

void Sensor::run_setups(Context<Sensor>& ctx) {
  while (!scan_ && !setups_.empty()) {
    // A requester that stopped waiting cancels its set-up before it begins.
    if (setups_.front().reply.abandoned()) {
      setups_.erase(setups_.begin());
      continue;
    }
    if (needs_discovery()) {
      // The first set-up waits for the scan, and those behind it wait for
      // the first: a found interface spares them their own scans.
      auto [sender, receiver] = oneshot<Discovered>();
      auto task = spawn(scan_for_setup(make_setup_scan(), Ipv4Addr(basic_info_.sensor_ip), std::move(sender),
                                       ctx.address()),
                        log::current_span());
      scan_.emplace(std::move(receiver), std::move(task));
      return;
    }
    auto setup = std::move(setups_.front());
    setups_.erase(setups_.begin());
    finish_setup(std::move(setup));
  }
}

void Sensor::scan_ended(Result<Discovered, RecvError> outcome) {
  auto setup = std::move(setups_.front());
  setups_.erase(setups_.begin());
  // A scan that ended without an outcome (its runtime shut down) leaves its
  // set-up unanswered.
  if (!outcome.ok()) return;
  const auto& found = outcome.value();
  if (!found) {
    std::move(setup.reply).send(
        err(SensorError::setup_sensor_config_failed(SetupSensorConfigError::local_interface_not_found())));
    return;
  }
  // Kept even when a later step fails: the next set-up does not scan again.
  basic_info_.local_ip = found->local_address.octets;
  basic_info_.origin = found->reply_kind == 0 ? sensor_origin::kCmi : sensor_origin::kCmd;
  finish_setup(std::move(setup));
}

void Sensor::finish_setup(PendingSetup setup) {
  auto set_up = setup_config_interface(setup.text, *setup.info);
  if (!set_up.ok()) {
    std::move(setup.reply).send(err(SensorError::setup_sensor_config_failed(std::move(set_up).error())));
    return;
  }
  std::move(setup.reply).send(Result<void, SensorError>());
}

Task<void> Sensor::finish_setups(Context<Sensor>& ctx) {
  // Set-ups taken before the stop are answered as if the Sensor had waited
  // for each in turn.
  while (scan_) {
    auto outcome = co_await scan_->outcome;
    scan_.reset();
    scan_ended(std::move(outcome));
    run_setups(ctx);
  }
}

Result<void, SetupSensorConfigError> Sensor::setup_config_interface(std::string_view text,
                                                                     const packet::SensorInfo& info) {
  const Ipv4Addr sensor_ip(basic_info_.sensor_ip);
  const std::string serial = std::to_string(basic_info_.serial_number);
  ORVANE_INFO(kTarget, "Found sensor " + serial + " at " + Ipv4Addr(basic_info_.local_ip).to_string());

  auto definitions = load_config_defs(text, info);
  if (!definitions) return err(std::move(definitions).error());
  auto map = sensor_config::ConfigMap::from_definitions(*definitions);
  if (!map) return err(SetupSensorConfigError::sensor_config_error(std::move(map).error()));

  sensor_config::SensorConfigBuilder builder;
  builder.config_map = std::move(map).value();
  builder.size_limit = kSizeLimit;
  builder.transport_option_1 = kTransportOption1;
  builder.transport_option_2 = kTransportOption2;
  builder.serial_number = basic_info_.serial_number;
  builder.local_address = Ipv4Addr(basic_info_.local_ip);
  builder.sensor_address = sensor_ip;
  builder.transport_flag = kTransportFlag;
  builder.use_cmd = basic_info_.origin == sensor_origin::kCmd;
  config_interface_ = std::move(builder).build();
  ORVANE_INFO(kTarget, "Config interface of sensor " + serial + " is ready");
  return Result<void, SetupSensorConfigError>();
}

}  // namespace orvane::sensor
