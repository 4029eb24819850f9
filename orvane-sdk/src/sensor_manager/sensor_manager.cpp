// The sensor manager: its table of sensors, their creation, replacement,
// time-out and removal, its commands, and the set-up task it starts for each
// new live sensor.
#include "orvane/sensor_manager/sensor_manager.hpp"

#include <charconv>

#include "orvane/actor/closed_recipients.hpp"
#include "orvane/actor/lane.hpp"
#include "orvane/packet/sensor_model.hpp"
#include "orvane/sensor_manager/sensor_manager_config.hpp"

namespace orvane {

// gcc 12 destroys a brace-initialized aggregate twice when it is built inside
// a co_await expression; messages and events are therefore named first.

namespace {

// Keeps a table of running sensor actors by handle and changes it on sensor information, a
// time-out task, source events and commands. Information with an unknown handle or a changed
// serial number creates a Sensor, starts its set-up as a separate task, passes on the current
// aggregation mode and frame listeners, and then announces it. Removal waits for the actor to end
// before the deletion is published. The mode, listeners, time-out and set-up text belong to the
// manager and not to a cell, so Sensors created later receive the same settings.
constexpr const char* kTarget = "sensor_manager";
// Bounds the attempts that are answered with an error; a failed post or a lost reply ends the loop
// at once.
constexpr int kSetupAttempts = 3;
constexpr const char* kEmptyInfo = "Found sensor with empty sensor info, maybe it is not ready yet";

/// The four bytes of a 32-bit number, most significant first.
std::array<std::uint8_t, 4> octets_of(std::uint32_t v) {
  // 0xC0A80001 gives 192, 168, 0, 1, which reads from left to right as a dotted address.
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

std::string model_name(std::uint16_t code) {
  return std::string(packet::display_name(packet::sensor_model_from_code(code)));
}

/// Seconds with exactly one digit after the point, as the time-out is logged;
/// unlike printf it keeps the point under a host's decimal-comma locale.
std::string one_decimal(double seconds) {
  // The largest double has 309 digits before the point; with a sign, the point and one decimal
  // that makes 312 characters, so the buffer always suffices and the error code needs no check.
  char text[400];
  const auto written = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 1);
  return std::string(text, written.ptr);
}

template <class M>
SensorManagerError send_failed(MailboxClosed<M> e) {
  return SensorManagerError::send_message(box_error(std::move(e)));
}

/// Posts `m` to `target` and awaits the reply, with the send and receive
/// failures as the manager reports them.
template <class Target, class M>
Task<Result<reply_value_t<M>, SensorManagerError>> request(const Target& target, M m) {
  auto sent = co_await target.send(std::move(m));
  if (!sent.ok()) co_return err(send_failed(std::move(sent).error()));
  // The first await ends once the message is posted, and its value has to be awaited again for the
  // reply. A refusal by the receiver is neither failure here: it arrives inside the reply, and the
  // caller has to test it.
  auto answer = co_await std::move(sent).value();
  if (!answer.ok()) co_return err(SensorManagerError::receive_message(box_error(std::move(answer).error())));
  co_return std::move(answer).value();
}

/// The set-up task as the manager starts it: its result is only logged.
Task<void> run_setup(Recipient<sensor::command::Setup> sensor, std::string text, std::uint32_t serial_number) {
  (void)co_await setup_sensor_config(std::move(sensor), std::move(text), serial_number);
}

}  // namespace

BasicSensorInfo basic_sensor_info_of(const packet::SensorInfo& info) {
  BasicSensorInfo basic;
  basic.handle = info.handle;
  basic.serial_number = info.info.serial_number;
  basic.model = info.info.model;
  basic.sensor_ip = octets_of(static_cast<std::uint32_t>(info.handle));
  // A replayed handle has the handle of its source in the upper bits, not an address, so local_ip
  // keeps its initial state.
  if (!is_replayed_handle(info.handle)) basic.local_ip = octets_of(static_cast<std::uint32_t>(info.handle >> 32));
  basic.origin = sensor_origin::kNotDiscovered;
  return basic;
}

// Takes its arguments by value because the coroutine runs on after start_setup has returned, when
// references to the caller's objects could dangle.
Task<Result<void, SensorManagerError>> setup_sensor_config(Recipient<sensor::command::Setup> sensor, std::string text,
                                                          std::uint32_t serial_number) {
  // Every attempt goes to the Sensor this task was started for: once that
  // Sensor is stopped (replaced or removed) the next post fails and the task
  // ends, so it never reaches a newer Sensor of the same handle.
  Result<void, SensorManagerError> result;
  for (int attempt = 1; attempt <= kSetupAttempts; ++attempt) {
    // The text is copied for each attempt, since the message is moved away and the next attempt
    // needs the text again.
    sensor::command::Setup setup{text};
    auto answered = co_await request(sensor, std::move(setup));
    if (!answered.ok()) {
      result = err(std::move(answered).error());
      break;
    }
    auto reply = std::move(answered).value();
    // result is still in its default state here, which stands for success, even when earlier
    // attempts were refused.
    if (reply.ok()) break;
    // Refusals 1 and 2 are only logged for debugging; refusal 3 becomes the result and is warned
    // about below.
    if (attempt < kSetupAttempts) {
      ORVANE_DEBUG(kTarget, "Could not setup the config interface of sensor " + std::to_string(serial_number) +
                                ", test " + std::to_string(attempt) + ": " + report(reply.error()));
    } else {
      result = err(SensorManagerError::setup_sensor_config_failed(std::move(reply).error()));
    }
  }
  if (!result.ok()) {
    ORVANE_WARN(kTarget, "Could not setup the config interface of sensor " + std::to_string(serial_number) + ": " +
                             report(result.error()));
  }
  co_return result;
}

// Owns the cell, so the address and the task handle stay alive until the stop is done, even though
// the table no longer holds them.
Task<void> terminate_sensor(SensorManager::SensorCell cell) {
  co_await stop_child(cell.address, cell.task, kTarget);
}

SensorManager::SensorManager(sensor::ParserManagerLink parser_manager,
                             std::optional<Recipient<SensorManagerEvent>> observer, SensorManagerClock clock)
    : parser_manager_(std::move(parser_manager)), clock_(std::move(clock)) {
  // Registered with the value, so the observer is in place before the manager
  // handles anything; spawn_sensor_manager has already put it behind a lane.
  if (observer) orvane::register_observer(observers_, std::move(*observer));
}

Task<Result<void, SensorManagerError>> SensorManager::post_start(CronContext<SensorManager>& ctx) {
  parser_manager::command::ListenSensorInfo listen{ctx.address().template boxed<packet::SharedSensorInfo>()};
  auto answered = co_await request(parser_manager_.listen_sensor_info, std::move(listen));
  if (!answered.ok()) co_return err(std::move(answered).error());
  auto reply = std::move(answered).value();
  // Two layers of failure are told apart: a request that did not get through is returned as it
  // stands above, while a refusal inside the reply becomes a connection error.
  if (!reply.ok()) co_return err(SensorManagerError::connect_to_parser_failed(box_error(std::move(reply).error())));
  co_return Result<void, SensorManagerError>();
}

Task<void> SensorManager::register_observer(Recipient<SensorManagerEvent> recipient) {
  // The lane is added here because the recipient arrives bare, whereas the constructor receives
  // one that is already wrapped.
  orvane::register_observer(observers_, unbounded_lane(std::move(recipient)));
  co_return;
}

Task<void> SensorManager::unregister_observer(Recipient<SensorManagerEvent> recipient) {
  orvane::unregister_observer(observers_, recipient);
  co_return;
}

Task<void> SensorManager::publish(SensorManagerEvent event) {
  // Every observer sits behind its own lane: the post never waits, and events
  // keep their order.
  co_await notify_observers(observers_, std::move(event));
}

// ---- incoming sensor information --------------------------------------------

Task<void> SensorManager::handle(packet::SharedSensorInfo info, CronContext<SensorManager>& ctx) {
  if (!info) co_return;
  // Read out before the call below, which moves the record away.
  auto basic = basic_sensor_info_of(*info);
  co_await handle_sensor_info(basic, std::move(info), ctx);
}

Task<void> SensorManager::handle(BasicSensorInfo info, CronContext<SensorManager>& ctx) {
  // There is no full record on this path, so a Sensor created from it starts with a null one.
  co_await handle_sensor_info(info, nullptr, ctx);
}

// Refreshes, ignores, creates or replaces. If the table holds serial number 5 under this handle,
// information with 5 only renews last_seen, information with 6 replaces the Sensor, and
// information with serial number and model both 0 is dropped without renewing anything.
Task<void> SensorManager::handle_sensor_info(BasicSensorInfo info, packet::SharedSensorInfo record,
                                             CronContext<SensorManager>& ctx) {
  const auto handle = info.handle;
  const bool empty = info.serial_number == 0 && info.model == 0;
  auto found = sensor_table_.find(handle);
  if (found != sensor_table_.end() && found->second.serial_number == info.serial_number) {
    found->second.last_seen = clock_();
    co_return;
  }
  // Tested after the match above, so a Sensor known under serial number 0 is still refreshed by
  // empty information.
  if (empty) {
    ORVANE_WARN(kTarget, kEmptyInfo);
    co_return;
  }
  ORVANE_INFO(kTarget, "Found sensor " + std::to_string(info.serial_number) + ", model " + model_name(info.model));
  auto cell = create_sensor(info, std::move(record), ctx);
  const Address<sensor::Sensor> address = cell.address;
  // Decided before the table changes, because found is a position taken before the emplace below.
  const bool replacing = found != sensor_table_.end();
  if (replacing) {
    // The new cell is in the table before the wait for the old Sensor begins, so the handle does
    // not go missing in between.
    auto old = std::exchange(found->second, std::move(cell));
    ORVANE_INFO(kTarget, "Sensor " + std::to_string(old.serial_number) +
                             " is deleted because a new sensor with the same handle is found");
    co_await terminate_sensor(std::move(old));
    // Started only after the wait, so the new set-up does not begin while the old Sensor is still
    // being stopped.
    start_setup(address, info);
  } else {
    start_setup(address, info);
    sensor_table_.emplace(handle, std::move(cell));
  }
  auto initialized = co_await initialize_new_sensor(address);
  // A failed hand-over is reported but not undone: the Sensor stays in the table and is announced
  // all the same.
  if (!initialized.ok()) {
    ctx.report_error(std::move(initialized).error());
  }
  // Both events carry the same handle, so the deletion has to go first; the other way round, an
  // observer would drop the Sensor it had just added.
  if (replacing) {
    SensorManagerEvent deleted{SensorManagerEvent::SensorDeleted{handle}};
    co_await publish(std::move(deleted));
  }
  SensorManagerEvent created{SensorManagerEvent::SensorCreated{address, handle}};
  co_await publish(std::move(created));
}

SensorManager::SensorCell SensorManager::create_sensor(const BasicSensorInfo& info, packet::SharedSensorInfo record,
                                                       CronContext<SensorManager>& ctx) {
  // Made with the first Sensor and then shared, because the lane needs the manager's own address,
  // which comes with the context.
  if (!sensor_supervision_) sensor_supervision_ = unbounded_lane<SupervisionEvent<sensor::Sensor>>(ctx.address());
  // One lane for all sensors: a lane each put thousands of posters in the
  // parser manager's line during a flood, and the Sdk's requests behind them.
  if (!sensors_link_) sensors_link_ = parser_manager_.ordered();
  auto spawned = sensor::Sensor::create(
                     "sensor_" + std::to_string(info.serial_number), *sensor_supervision_,
                     [&](auto&) -> Result<sensor::Sensor, sensor::SensorError> {
                       // Moves the record out of the enclosing parameter, so this function can
                       // serve for one call only.
                       return sensor::Sensor(info, std::move(record), *sensors_link_);
                     })
                     .value();  // making a Sensor cannot fail
  // last_seen starts at the time of creation, which gives a new Sensor the full time-out before it
  // can expire.
  return SensorCell{clock_(), std::move(spawned.address), std::move(spawned.handle), info.serial_number};
}

void SensorManager::start_setup(const Address<sensor::Sensor>& address, const BasicSensorInfo& info) {
  // Tested before the set-up text, so a replayed sensor does not cause the warning about missing
  // definitions either.
  if (is_replayed_handle(info.handle)) return;
  // The text comes from the Update command, which starts no set-up itself; a text that arrives
  // later serves only Sensors created after it.
  if (!sensor_section_) {
    ORVANE_WARN(kTarget, "Could not setup the config interface of sensor " + std::to_string(info.serial_number) +
                             ": skip because there is no `sensor.config_defs` in sdk config");
    return;
  }
  (void)spawn(run_setup(address.template boxed<sensor::command::Setup>(), *sensor_section_, info.serial_number),
              log::current_span());
}

// Posts the settings without waiting for replies, the mode ahead of the listeners. The first
// failed post ends the hand-over, and the remaining listeners are not passed on.
Task<Result<void, SensorManagerError>> SensorManager::initialize_new_sensor(const Address<sensor::Sensor>& address) {
  sensor::command::SetFrameAggregationMode mode{aggregation_mode_};
  auto posted = co_await address.do_send(std::move(mode));
  if (!posted.ok()) co_return err(send_failed(std::move(posted).error()));
  // Drops closed listeners first, so the new Sensor is not given recipients that can no longer
  // receive.
  erase_closed(frame_listeners_);
  for (const auto& listener : frame_listeners_) {
    sensor::command::ListenFrames listen{listener};
    auto sent = co_await address.do_send(std::move(listen));
    if (!sent.ok()) co_return err(send_failed(std::move(sent).error()));
  }
  co_return Result<void, SensorManagerError>();
}

// ---- removal ----------------------------------------------------------------

Task<void> SensorManager::remove_sensors(std::vector<std::uint64_t> handles) {
  // The stops run as tasks side by side, so removing ten Sensors takes about as long as the
  // slowest stop and not the sum of all ten.
  std::vector<JoinHandle<void>> stopping;
  for (auto handle : handles) {
    // Extracting hands the cell over to the stopping task, and lookups stop finding the Sensor at
    // once.
    auto node = sensor_table_.extract(handle);
    if (node.empty()) continue;
    stopping.push_back(spawn(terminate_sensor(std::move(node.mapped())), log::current_span()));
  }
  for (auto& h : stopping) (void)co_await h;
  // Deletions are published only after all the stops have been awaited, in the order of the given
  // handles.
  for (auto handle : handles) {
    SensorManagerEvent deleted{SensorManagerEvent::SensorDeleted{handle}};
    co_await publish(std::move(deleted));
  }
}

std::vector<std::uint64_t> SensorManager::all_handles() const {
  // The keys are copied, so a caller can remove entries while it goes through the list.
  std::vector<std::uint64_t> handles;
  handles.reserve(sensor_table_.size());
  for (const auto& [handle, cell] : sensor_table_) handles.push_back(handle);
  return handles;
}

// Works in two passes. The first posts Terminate to each expired Sensor, so that they wind down at
// the same time; the second waits for them and removes them, since extracting an entry inside the
// first loop would invalidate its iterator.
Task<void> SensorManager::task(CronContext<SensorManager>&) {
  const auto now = clock_();
  std::vector<std::uint64_t> expired;
  for (auto& [handle, cell] : sensor_table_) {
    // A clock reading earlier than last_seen counts as no time passed, so a clock that steps back
    // does not produce a negative duration.
    const double elapsed =
        now < cell.last_seen ? 0.0 : std::chrono::duration<double>(now - cell.last_seen).count();
    // The limit itself does not expire: with a time-out of 10, a Sensor unseen for exactly 10
    // seconds stays and one unseen for 10.5 goes. A negative time-out expires a Sensor even at
    // zero elapsed time.
    if (!(elapsed > timeout_)) continue;  // a NaN time-out never expires anything
    auto posted = co_await cell.address.do_send(Signal::Terminate);
    // A Sensor that cannot be told to stop is aborted, because the second pass waits for its task
    // to end.
    if (!posted.ok()) {
      ORVANE_WARN(kTarget, "Could not stop Actor " + std::to_string(cell.address.index()) + ": " +
                               posted.error().message());
      cell.task.abort();
    }
    expired.push_back(handle);
  }
  for (auto handle : expired) {
    auto node = sensor_table_.extract(handle);
    // Refers into the extracted node, so the node has to live until the wait below is over.
    auto& cell = node.mapped();
    ORVANE_INFO(kTarget, "Sensor " + std::to_string(cell.serial_number) + " is deleted because it has not been seen for " +
                             one_decimal(timeout_) + " seconds");
    ORVANE_DEBUG(kTarget, "Waiting for Actor " + std::to_string(cell.address.index()) + " to stop");
    (void)co_await cell.task;
    // Releases the cell, with the address and task handle in it, before the deletion is published;
    // cell must not be used from here on.
    node = {};
    SensorManagerEvent deleted{SensorManagerEvent::SensorDeleted{handle}};
    co_await publish(std::move(deleted));
  }
}

Task<void> SensorManager::handle(SourceManagerEvent event, CronContext<SensorManager>&) {
  std::vector<std::uint64_t> handles;
  if (auto* added = std::get_if<SourceManagerEvent::SourceAdded>(&event.event)) {
    // A source without a file is no replay and leaves the table as it is.
    if (added->address.file() == nullptr) co_return;
    // A replay starts: the live network sensors go.
    for (const auto& [handle, cell] : sensor_table_) {
      if (!is_replayed_handle(handle)) handles.push_back(handle);
    }
  } else if (auto* ended = std::get_if<SourceManagerEvent::SourceTerminated>(&event.event)) {
    for (const auto& [handle, cell] : sensor_table_) {
      // The top 24 bits of a replayed handle name its source: 0x0000050000000001 shifted right by
      // 40 gives 5, so it goes when source 5 ends and stays when another one does.
      if (is_replayed_handle(handle) && (handle >> 40) == ended->handle) handles.push_back(handle);
    }
  }
  // The handles are gathered first because remove_sensors changes the table that the loops above
  // walk through.
  if (!handles.empty()) co_await remove_sensors(std::move(handles));
}

// Only logs. The table is not touched, so a Sensor that ends by itself keeps its cell until it is
// timed out, replaced or removed.
Task<void> SensorManager::handle(SupervisionEvent<sensor::Sensor> event, CronContext<SensorManager>&) {
  using Ev = SupervisionEvent<sensor::Sensor>;
  const auto id = std::to_string(event.address().index());
  if (auto* e = std::get_if<typename Ev::Error>(&event.event)) {
    ORVANE_WARN(kTarget, "Sensor " + id + " error: " + report(e->error));
  } else if (auto* t = std::get_if<typename Ev::Terminated>(&event.event)) {
    if (t->error) {
      ORVANE_ERROR(kTarget, "Sensor " + id + " terminated with error: " + report(*t->error));
    } else {
      ORVANE_DEBUG(kTarget, "Sensor " + id + " terminated");
    }
  }
  co_return;
}

Task<Result<void, SensorManagerError>> SensorManager::post_stop(CronContext<SensorManager>&) {
  // Waits for the Sensors to stop and publishes their deletions before the manager itself
  // finishes.
  co_await remove_sensors(all_handles());
  co_return Result<void, SensorManagerError>();
}

// ---- commands -----------------------------------------------------------------

Task<Result<void, SensorManagerError>> SensorManager::handle(sensor_manager::command::Reset,
                                                             CronContext<SensorManager>&) {
  // Only the Sensors go. The mode, listeners, time-out and set-up text remain, so a sensor that is
  // seen again is created anew with the same settings.
  co_await remove_sensors(all_handles());
  co_return Result<void, SensorManagerError>();
}

Task<Result<void, SensorManagerError>> SensorManager::handle(sensor_manager::command::ListenFrames m,
                                                             CronContext<SensorManager>&) {
  for (const auto& [handle, cell] : sensor_table_) {
    // The recipient is copied for each Sensor, because the original is moved into the set at the
    // end.
    sensor::command::ListenFrames listen{m.recipient};
    auto posted = co_await cell.address.do_send(std::move(listen));
    if (!posted.ok()) co_return err(send_failed(std::move(posted).error()));
  }
  // The set is only handed on, never posted to: a given-up listener would
  // otherwise stay in it, and go to every new Sensor, for good.
  erase_closed(frame_listeners_);
  // Reached only when every running Sensor has accepted the post; after a failure, Sensors created
  // later do not get this listener.
  frame_listeners_.insert(std::move(m.recipient));
  co_return Result<void, SensorManagerError>();
}

Task<Result<void, SensorManagerError>> SensorManager::handle(sensor_manager::command::SetFrameAggregationMode m,
                                                             CronContext<SensorManager>&) {
  for (const auto& [handle, cell] : sensor_table_) {
    sensor::command::SetFrameAggregationMode mode{m.mode};
    auto posted = co_await cell.address.do_send(std::move(mode));
    if (!posted.ok()) co_return err(send_failed(std::move(posted).error()));
  }
  // Stored last, so a failed post leaves the earlier mode in force for new Sensors, which receive
  // it through initialize_new_sensor.
  aggregation_mode_ = m.mode;
  co_return Result<void, SensorManagerError>();
}

Task<Result<packet::SharedSensorInfo, SensorManagerError>> SensorManager::sensor_info_of(const SensorCell& cell) {
  // The cell keeps no record, so the Sensor itself is asked and the command lasts until it
  // replies.
  co_return co_await request(cell.address, sensor::command::GetSensorInfo{});
}

Task<Result<packet::SharedSensorInfo, SensorManagerError>> SensorManager::handle(
    sensor_manager::command::GetSensorInfoByHandle m, CronContext<SensorManager>&) {
  auto it = sensor_table_.find(m.handle);
  if (it == sensor_table_.end()) co_return err(SensorManagerError::sensor_handle_not_found(m.handle));
  co_return co_await sensor_info_of(it->second);
}

Task<Result<packet::SharedSensorInfo, SensorManagerError>> SensorManager::handle(
    sensor_manager::command::GetSensorInfoBySerialNumber m, CronContext<SensorManager>&) {
  // The table is keyed by handle, so this search goes through the cells one by one; if two share a
  // serial number, the first in table order answers.
  for (const auto& [handle, cell] : sensor_table_) {
    if (cell.serial_number == m.serial_number) co_return co_await sensor_info_of(cell);
  }
  co_return err(SensorManagerError::sensor_serial_number_not_found(m.serial_number));
}

std::vector<std::uint64_t> SensorManager::handle(sensor_manager::command::GetSensorHandles) { return all_handles(); }

Result<Address<sensor::Sensor>, SensorManagerError> SensorManager::handle(sensor_manager::command::GetSensorByHandle m) {
  auto it = sensor_table_.find(m.handle);
  if (it == sensor_table_.end()) return err(SensorManagerError::sensor_handle_not_found(m.handle));
  // Answered from the table without asking the Sensor. The caller's copy of the address can
  // outlast the Sensor, and posts to it then fail.
  return it->second.address;
}

std::size_t SensorManager::handle(sensor_manager::command::GetSensorCount) { return sensor_table_.size(); }

Result<void, SensorManagerError> SensorManager::handle(sensor_manager::command::Update m) {
  auto update = read_sensor_manager_update(m.text);
  // A text that cannot be read changes nothing, since the members are set only below this point.
  if (!update.ok()) return err(SensorManagerError::parse_config_failed(box_error(std::move(update).error())));
  // An update without a sensor part drops the set-up text, so new live Sensors are no longer set
  // up, but it leaves the time-out alone.
  if (!update->has_sensor) {
    sensor_section_.reset();
    return {};
  }
  // A value that is absent keeps its earlier state: an update with only a time-out leaves the
  // set-up text as it was. The new time-out counts from the next run of task, also for Sensors
  // already in the table.
  if (update->timeout) timeout_ = *update->timeout;
  if (update->sensor_section) sensor_section_ = std::move(update->sensor_section);
  return {};
}

Result<Spawned<SensorManager>, SensorManagerError> spawn_sensor_manager(
    sensor::ParserManagerLink parser_manager, std::optional<Recipient<SupervisionEvent<SensorManager>>> supervisor,
    std::optional<Recipient<SensorManagerEvent>> observer, SensorManagerClock clock) {
  // The supervisor may be waiting for the manager when a report is due, and
  // a termination report must not overtake the events published before it.
  if (supervisor && observer) {
    // One lane for both keeps a single order across events and reports; two separate lanes would
    // each keep only their own.
    auto [events, reports] = shared_lane<SensorManagerEvent, SupervisionEvent<SensorManager>>(
        std::move(*observer), std::move(*supervisor));
    observer = std::move(events);
    supervisor = std::move(reports);
  } else if (supervisor) {
    supervisor = unbounded_lane(std::move(*supervisor));
  } else if (observer) {
    observer = unbounded_lane(std::move(*observer));
  }
  return SensorManager::create("sensors", std::move(supervisor),
                               [&](auto&) -> Result<SensorManager, SensorManagerError> {
                                 // By now the observer is either absent or behind a lane, which
                                 // the constructor relies on when it registers it unwrapped.
                                 return SensorManager(std::move(parser_manager), std::move(observer), std::move(clock));
                               });
}

}  // namespace orvane
