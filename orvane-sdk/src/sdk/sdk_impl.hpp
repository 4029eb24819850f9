// The root actor's members, for any way of creating the managers: instantiated
// for the real managers in sdk.cpp and for stand-in managers in the tests.
#pragma once

#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvane/actor/lane.hpp"
#include "orvane/logging/log.hpp"
#include "orvane/sdk/sdk.hpp"

namespace orvane {

namespace sdk_detail {

inline constexpr const char* kTarget = "sdk";

/// What a forwarded reply becomes: the manager's value, or an SdkError.
template <class R>
struct Forwarded {
  using type = Result<R, SdkError>;
};
// A reply that is already a Result keeps its value type and only changes its error type, so
// callers do not get a Result inside a Result.
template <class T, class E>
struct Forwarded<Result<T, E>> {
  using type = Result<T, SdkError>;
};
template <class M>
using forwarded_t = typename Forwarded<reply_value_t<M>>::type;

// Converts a manager's reply to the type chosen by Forwarded. `wrap` is called only when the reply
// carries an error.
template <class Out, class R, class Wrap>
Out forwarded_reply(R reply, Wrap& wrap) {
  // A nested `error_type` marks the reply as a Result; a plain reply cannot fail and is taken as
  // the value.
  if constexpr (requires { typename R::error_type; }) {
    if (!reply.ok()) return err(wrap(std::move(reply).error()));
    // A void Result has no value to move out, so success is a default-constructed Out.
    if constexpr (std::is_void_v<typename R::value_type>) {
      return Out();
    } else {
      return Out(std::move(reply).value());
    }
  } else {
    return Out(std::move(reply));
  }
}

/// Forwards `message` to the manager in `slot` and waits for its reply: a
/// missing manager, a closed mailbox and a reply channel closed without a
/// reply become the Sdk's own variants, the manager's error goes through `wrap`.
template <class M, class A, class Wrap>
Task<forwarded_t<M>> forward(const std::optional<Address<A>>& slot, std::string_view name, M message, Wrap wrap) {
  using Out = forwarded_t<M>;
  // The slot is empty until pre_start has filled it, and again once stop_manager has cleared it.
  if (!slot) co_return Out(err(SdkError::missing_manager(name)));
  auto posted = co_await slot->template send<M>(std::move(message));
  if (!posted.ok()) co_return Out(err(SdkError::send_message(box_error(std::move(posted).error()))));
  auto receiver = std::move(posted).value();
  // The second of two waits: the send above waits until the message is accepted, this one until
  // the manager has answered.
  auto reply = co_await receiver;
  if (!reply.ok()) co_return Out(err(SdkError::receive_message(box_error(std::move(reply).error()))));
  co_return forwarded_reply<Out>(std::move(reply).value(), wrap);
}

/// Posts `message` without a reply, waiting for room; a closed mailbox is the
/// Sdk's SendMessageError.
template <class M, class A>
Task<Result<void, SdkError>> post(const Address<A>& manager, M message) {
  // Success means only that the message was queued. How the manager fares with it is not seen
  // here, so steps that need the outcome use forward().
  auto posted = co_await manager.template do_send<M>(std::move(message));
  if (!posted.ok()) co_return err(SdkError::send_message(box_error(std::move(posted).error())));
  co_return Result<void, SdkError>();
}

/// The texts and the recorded error of one manager's supervision.
struct ManagerRole {
  // The two error texts are prefixes: the error's report is appended directly, hence the trailing
  // colon and space.
  const char* error;
  const char* terminated;
  const char* terminated_with_error;
  // Turns the manager's boxed error into the SdkError that the Sdk stops with.
  SdkError (*wrap)(BoxedError);
};

// SdkError::source_manager_error is overloaded, so the cast picks the version that takes an error
// already boxed.
inline const ManagerRole kSourceRole{"Source manager error: ", "Source manager terminated",
                                     "Source manager terminated with error: ",
                                     static_cast<SdkError (*)(BoxedError)>(&SdkError::source_manager_error)};
inline const ManagerRole kParserRole{"Parser manager error: ", "Parser manager terminated",
                                     "Parser manager terminated with error: ",
                                     static_cast<SdkError (*)(BoxedError)>(&SdkError::parser_manager_error)};
inline const ManagerRole kSensorRole{"Sensor manager error: ", "Sensor manager terminated",
                                     "Sensor manager terminated with error: ",
                                     static_cast<SdkError (*)(BoxedError)>(&SdkError::sensor_manager_error)};

/// Why the Sdk stops when a manager's task ended without a termination report.
class ManagerTaskLost final : public Error {
 public:
  std::string message() const override { return "the manager's task ended without reporting its end"; }
};

// An Error report is only logged and the Sdk runs on. A Terminated report stops the Sdk even when
// the manager ended without an error. Other reports are ignored.
template <class M, class Ctx>
void supervise(SupervisionEvent<M> report, const ManagerRole& role, Ctx& ctx) {
  using Ev = SupervisionEvent<M>;
  if (auto* e = std::get_if<typename Ev::Error>(&report.event)) {
    ORVANE_WARN(kTarget, role.error + orvane::report(e->error));
  } else if (auto* t = std::get_if<typename Ev::Terminated>(&report.event)) {
    if (!t->error) {
      ORVANE_DEBUG(kTarget, role.terminated);
      ctx.stop();
      return;
    }
    // Logged before the next line moves the error away.
    ORVANE_ERROR(kTarget, role.terminated_with_error + orvane::report(*t->error));
    ctx.stop(role.wrap(box_error(std::move(*t->error))));
  }
}

/// Carries manager M's supervision reports to the Sdk in order and without
/// ever refusing one. When M's task has ended without a termination report
/// (the channel's last sender, held by M's context, is gone), it posts
/// ManagerLost<M> after the last report.
template <class M, class A>
Task<void> forward_supervision(Address<A> sdk, typename BoundedChannel<SupervisionEvent<M>>::Receiver reports) {
  bool terminated = false;
  while (auto report = co_await reports.recv()) {
    // Read before the report is moved into the send below. Once true it stays true, so a later
    // report cannot bring on a false ManagerLost.
    terminated = terminated || std::holds_alternative<typename SupervisionEvent<M>::Terminated>(report->event);
    auto sent = co_await sdk.template do_send<SupervisionEvent<M>>(std::move(*report));
    // The Sdk no longer takes messages, so there is nobody left to tell, not even of a lost
    // manager.
    if (!sent.ok()) co_return;
  }
  // Reached when the channel has closed and been drained. The result is ignored, because a closed
  // Sdk needs no notice.
  if (!terminated) (void)co_await sdk.template do_send<detail::ManagerLost<M>>(detail::ManagerLost<M>{});
}

template <class M, class A>
Recipient<SupervisionEvent<M>> supervision_lane(const Address<A>& sdk) {
  // With the largest possible capacity a manager does not wait for room when it reports. The
  // spawned task does the waiting on the Sdk's mailbox instead.
  auto [tx, rx] = BoundedChannel<SupervisionEvent<M>>::create(std::numeric_limits<std::size_t>::max());
  (void)spawn(forward_supervision<M, A>(sdk, std::move(rx)));
  // Sends into the channel but carries the Sdk's own index, as the Sdk is where the reports end
  // up.
  return Recipient<SupervisionEvent<M>>(std::make_unique<RecipientProxy<SupervisionEvent<M>>>(std::move(tx), sdk.index()));
}

template <class A>
Task<void> stop_manager(std::optional<Address<A>>& slot, std::optional<JoinHandle<void>>& handle) {
  // Both the address and the join handle are needed to stop a manager. With either missing, the
  // slots are just cleared, so a second call does no harm.
  if (slot && handle) co_await stop_child(*slot, *handle, kTarget);
  // Cleared after the stop, so that a command forwarded later is answered with MissingManager.
  slot.reset();
  handle.reset();
}

}  // namespace sdk_detail

// The configuration is kept as text, not as a table: update_managers hands this same text to each
// manager, which reads its own part.
template <class Managers>
BasicSdk<Managers>::BasicSdk(const config::TomlTable& sdk_table) : config_(write_sdk_table(sdk_table)) {}

template <class Managers>
void BasicSdk<Managers>::register_observer(Recipient<SdkEvent> recipient) {
  // The qualification is needed, since the plain name would find this member. Observers have to be
  // registered before run(), because pre_start builds the lanes from this list once.
  orvane::register_observer(observers_, std::move(recipient));
}

template <class Managers>
Result<Spawned<BasicSdk<Managers>>, SdkError> BasicSdk<Managers>::run(BasicSdk sdk) {
  return Actor<BasicSdk>::template run<BasicSdk>(std::move(sdk), "sdk");
}

// The order of the spawns follows what each manager needs: the parser manager takes the source
// manager's address, and the sensor manager takes the parser manager's.
template <class Managers>
Result<void, SdkError> BasicSdk<Managers>::pre_start(Ctx& ctx) {
  using sdk_detail::supervision_lane;
  // SdkEvents leave through lanes: a publication never waits for an observer
  // that may itself be waiting for the Sdk's reply.
  for (const auto& observer : observers_) observer_lanes_.push_back({observer, unbounded_lane(observer)});

  // A manager's events and its reports share one lane: the events it
  // published before it ended reach the Sdk before its termination report.
  const Address<BasicSdk>& self = ctx.address();
  auto [source_events, source_reports] =
      shared_lane<SourceManagerEvent, SupervisionEvent<SourceManagerType>>(self, supervision_lane<SourceManagerType>(self));
  auto sources = Managers::spawn_source_manager(std::move(source_reports), std::move(source_events));
  if (!sources.ok()) return err(SdkError::start_source_manager_failed(std::move(sources).error()));
  // The parser manager publishes no events to the Sdk, so it gets a plain supervision lane and not
  // a shared one.
  auto parsers =
      Managers::spawn_parser_manager(config_, sources->address, supervision_lane<ParserManagerType>(self));
  if (!parsers.ok()) return err(SdkError::start_parser_manager_failed(std::move(parsers).error()));
  auto [sensor_events, sensor_reports] =
      shared_lane<SensorManagerEvent, SupervisionEvent<SensorManagerType>>(self, supervision_lane<SensorManagerType>(self));
  auto sensors =
      Managers::spawn_sensor_manager(parsers->address, std::move(sensor_reports), std::move(sensor_events));
  if (!sensors.ok()) return err(SdkError::start_sensor_manager_failed(std::move(sensors).error()));

  // The slots are filled only after all three spawns have succeeded.
  source_manager_ = std::move(sources->address);
  source_manager_handle_ = std::move(sources->handle);
  parser_manager_ = std::move(parsers->address);
  parser_manager_handle_ = std::move(parsers->handle);
  sensor_manager_ = std::move(sensors->address);
  sensor_manager_handle_ = std::move(sensors->handle);
  return {};
}

template <class Managers>
Task<Result<void, SdkError>> BasicSdk<Managers>::post_start(Ctx&) {
  using Register = Observer<SourceManagerEvent>;
  // Through lanes: while an update adds sources, the source manager reports
  // each one, and the parser manager answers with requests to the source
  // manager; bounded mailboxes both ways would leave each waiting on the other.
  if (!source_manager_) co_return err(SdkError::missing_manager(kSourceManagerName));
  if (!parser_manager_) co_return err(SdkError::missing_manager(kParserManagerName));
  // The parser manager is registered ahead of the sensor manager, and both before the first
  // update, so that they hear of the sources that update adds.
  auto parsers = Register::Register(unbounded_lane<SourceManagerEvent>(*parser_manager_));
  auto registered = co_await sdk_detail::post(*source_manager_, std::move(parsers));
  if (!registered.ok()) co_return registered;

  // The slot is looked at again because the task was suspended in the send above.
  if (!source_manager_) co_return err(SdkError::missing_manager(kSourceManagerName));
  if (!sensor_manager_) co_return err(SdkError::missing_manager(kSensorManagerName));
  auto sensors = Register::Register(unbounded_lane<SourceManagerEvent>(*sensor_manager_));
  registered = co_await sdk_detail::post(*source_manager_, std::move(sensors));
  if (!registered.ok()) co_return registered;

  // The first configuration is applied in full, whichever sections the text has; the Update
  // command later touches only the sections it finds.
  auto updated = co_await update_managers(true, true, true);
  if (!updated.ok()) co_return updated;
  ORVANE_INFO(sdk_detail::kTarget, "Sdk is ready");
  co_return Result<void, SdkError>();
}

template <class Managers>
Task<Result<void, SdkError>> BasicSdk<Managers>::post_stop(Ctx&) {
  // Sources first, so that no packet reaches parsers or sensors that are stopping.
  co_await sdk_detail::stop_manager(source_manager_, source_manager_handle_);
  // Each stop is awaited before the next begins, so the managers end in the order sources,
  // parsers, sensors.
  co_await sdk_detail::stop_manager(parser_manager_, parser_manager_handle_);
  co_await sdk_detail::stop_manager(sensor_manager_, sensor_manager_handle_);
  ORVANE_INFO(sdk_detail::kTarget, "Sdk stopped");
  co_return Result<void, SdkError>();
}

// Mind the order of the parameters: source, sensor, parser. All are bool, so swapped arguments
// would still compile. Either of the first two runs the whole first block, because changed sources
// also need the sensor manager to start afresh.
template <class Managers>
Task<Result<void, SdkError>> BasicSdk<Managers>::update_managers(bool source, bool sensor, bool parser) {
  using sdk_detail::forward;
  using sdk_detail::post;
  using Out = Result<void, SdkError>;
  // All three managers have to be present even if only one is to be updated, so that no sequence
  // starts that cannot be finished.
  if (!source_manager_) co_return err(SdkError::missing_manager(kSourceManagerName));
  if (!parser_manager_) co_return err(SdkError::missing_manager(kParserManagerName));
  if (!sensor_manager_) co_return err(SdkError::missing_manager(kSensorManagerName));
  const auto sensor_failed = [](SensorManagerError e) { return SdkError::update_sensor_manager_failed(std::move(e)); };

  if (source || sensor) {
    // The sensor manager hears nothing of new sensors until both managers
    // have taken the new text, so no sensor is created from stale settings.
    auto basic_info = sensor_manager_->template boxed<BasicSensorInfo>();
    // Both recipients are made once and used twice: a copy goes into the unlisten command, and the
    // original is moved into the listen command at the end. The managers are thus told to drop and
    // to take up the same recipient.
    auto sensor_info = sensor_manager_->template boxed<packet::SharedSensorInfo>();
    source_manager::command::UnlistenBasicSensorInfo unlisten_basic{basic_info};
    Out step = co_await post(*source_manager_, std::move(unlisten_basic));
    if (!step.ok()) co_return step;
    parser_manager::command::UnlistenSensorInfo unlisten_info{sensor_info};
    step = co_await post(*parser_manager_, std::move(unlisten_info));
    if (!step.ok()) co_return step;
    // Sent with forward(), not post(): the reset has to be answered before the source manager
    // receives its new text.
    step = co_await forward(sensor_manager_, kSensorManagerName, sensor_manager::command::Reset{}, sensor_failed);
    if (!step.ok()) co_return step;
    // Sources come before sensors. Each step waits for the manager's reply, so the sensor manager
    // gets its new text only after the source manager has accepted its own.
    source_manager::command::Update sources{config_};
    step = co_await forward(source_manager_, kSourceManagerName, std::move(sources), [](SourceManagerError e) {
      return SdkError::update_source_manager_failed(std::move(e));
    });
    if (!step.ok()) co_return step;
    sensor_manager::command::Update sensors{config_};
    step = co_await forward(sensor_manager_, kSensorManagerName, std::move(sensors), sensor_failed);
    if (!step.ok()) co_return step;
    // Listening resumes only here, after both replies, and this is the last use of the recipient.
    source_manager::command::ListenBasicSensorInfo listen_basic{std::move(basic_info)};
    step = co_await post(*source_manager_, std::move(listen_basic));
    if (!step.ok()) co_return step;
    parser_manager::command::ListenSensorInfo listen_info{std::move(sensor_info)};
    step = co_await post(*parser_manager_, std::move(listen_info));
    if (!step.ok()) co_return step;
  }
  // Independent of the block above: with only `parser` set, the sensor manager is neither reset
  // nor cut off from its sources.
  if (parser) {
    parser_manager::command::Update parsers{config_};
    Out step = co_await forward(parser_manager_, kParserManagerName, std::move(parsers), [](ParserManagerError e) {
      return SdkError::update_parser_manager_failed(std::move(e));
    });
    if (!step.ok()) co_return step;
  }
  co_return Out();
}

namespace sdk_detail {
// Plain functions with one signature each, since the overloaded SdkError factories cannot be
// passed by name to a template parameter.
inline SdkError wrap_source(SourceManagerError e) { return SdkError::source_manager_error(std::move(e)); }
inline SdkError wrap_parser(ParserManagerError e) { return SdkError::parser_manager_error(std::move(e)); }
inline SdkError wrap_sensor(SensorManagerError e) { return SdkError::sensor_manager_error(std::move(e)); }
}  // namespace sdk_detail

// Defines two members per command: a method that can be called directly, and the mailbox handler
// that passes its message on to it. ManagerCommand is pasted into the method's body, which is why
// it can use `m`. It must have no comma outside parentheses, or the preprocessor would split it.
#define ORVANE_SDK_FORWARD(method, Command, slot, name, ManagerCommand, wrap)                          \
  template <class Managers>                                                                           \
  Task<typename sdk::command::Command::Reply> BasicSdk<Managers>::method(sdk::command::Command m) {    \
    (void)m; /* commands without a payload */                                                         \
    auto command = ManagerCommand;                                                                    \
    co_return co_await sdk_detail::forward(slot, name, std::move(command), sdk_detail::wrap);         \
  }                                                                                                   \
  template <class Managers>                                                                           \
  Task<typename sdk::command::Command::Reply> BasicSdk<Managers>::handle(sdk::command::Command m, Ctx&) { \
    co_return co_await method(std::move(m));                                                          \
  }

// As an example, RegisterParser goes to the parser manager with the recipient moved along. An
// error in the reply comes back as ParserManagerError, and an empty slot as MissingManager.
ORVANE_SDK_FORWARD(handle_command_register_parser, RegisterParser, parser_manager_, kParserManagerName,
                   parser_manager::command::RegisterParser{std::move(m.recipient)}, wrap_parser)
ORVANE_SDK_FORWARD(handle_command_listen_points, ListenPoints, parser_manager_, kParserManagerName,
                   parser_manager::command::ListenPoints{std::move(m.recipient)}, wrap_parser)
ORVANE_SDK_FORWARD(handle_command_listen_sensor_info, ListenSensorInfo, parser_manager_, kParserManagerName,
                   parser_manager::command::ListenSensorInfo{std::move(m.recipient)}, wrap_parser)
ORVANE_SDK_FORWARD(handle_command_listen_panic_message, ListenPanicMessage, parser_manager_, kParserManagerName,
                   parser_manager::command::ListenPanicMessage{std::move(m.recipient)}, wrap_parser)
ORVANE_SDK_FORWARD(handle_command_listen_frames, ListenFrames, sensor_manager_, kSensorManagerName,
                   sensor_manager::command::ListenFrames{std::move(m.recipient)}, wrap_sensor)
ORVANE_SDK_FORWARD(handle_command_set_frame_aggregation_mode, SetFrameAggregationMode, sensor_manager_,
                   kSensorManagerName, sensor_manager::command::SetFrameAggregationMode{m.mode}, wrap_sensor)
ORVANE_SDK_FORWARD(handle_command_get_source_handles, GetSourceHandles, source_manager_, kSourceManagerName,
                   source_manager::command::GetSourceHandles{}, wrap_source)
ORVANE_SDK_FORWARD(handle_command_get_source_by_handle, GetSourceByHandle, source_manager_, kSourceManagerName,
                   source_manager::command::GetSourceByHandle{m.handle}, wrap_source)
ORVANE_SDK_FORWARD(handle_command_get_sensor_count, GetSensorCount, sensor_manager_, kSensorManagerName,
                   sensor_manager::command::GetSensorCount{}, wrap_sensor)
ORVANE_SDK_FORWARD(handle_command_get_sensor_handles, GetSensorHandles, sensor_manager_, kSensorManagerName,
                   sensor_manager::command::GetSensorHandles{}, wrap_sensor)
ORVANE_SDK_FORWARD(handle_command_get_sensor_info_by_handle, GetSensorInfoByHandle, sensor_manager_,
                   kSensorManagerName, sensor_manager::command::GetSensorInfoByHandle{m.handle}, wrap_sensor)
ORVANE_SDK_FORWARD(handle_command_get_sensor_info_by_serial_number, GetSensorInfoBySerialNumber, sensor_manager_,
                   kSensorManagerName, sensor_manager::command::GetSensorInfoBySerialNumber{m.serial_number},
                   wrap_sensor)
ORVANE_SDK_FORWARD(handle_command_get_sensor_by_handle, GetSensorByHandle, sensor_manager_, kSensorManagerName,
                   sensor_manager::command::GetSensorByHandle{m.handle}, wrap_sensor)

#undef ORVANE_SDK_FORWARD

template <class Managers>
Task<sdk::command::Reply> BasicSdk<Managers>::handle(sdk::command::Update m, Ctx&) {
  // A text that cannot be read is refused here, before config_ or any manager is touched.
  auto table = parse_config_toml(m.text);
  if (!table.ok()) co_return err(SdkError::parse_config_failed(std::move(table).error()));
  // Presence of the key decides, not whether its value changed. A text with only `[sdk.parser]`
  // gives false, false, true and updates just the parser manager. With none of the three sections
  // the text is stored and no manager is sent a command.
  const auto present = [&](const char* key) { return table->find(key) != table->end(); };
  const bool source = present("source");
  const bool sensor = present("sensor");
  const bool parser = present("parser");
  // Replaced before any manager is told; a later failure does not restore it.
  config_ = write_sdk_table(*table);
  co_return co_await update_managers(source, sensor, parser);
}

template <class Managers>
void BasicSdk<Managers>::publish(const SdkEvent& event) {
  // Remembers that some lane needs attention. Lanes are erased after the loop, since erasing
  // inside it would upset the iteration, and the usual case skips the sweep.
  bool failed = false;
  for (const ObserverLane& entry : observer_lanes_) {
    // An observer that has closed is not sent anything, because the test stops at the first
    // condition. try_do_send does not suspend, so one observer cannot hold up the others.
    if (entry.observer.is_closed() || !entry.lane.try_do_send(event).ok()) failed = true;
  }
  if (failed) {
    // Tests for closure anew, so a lane whose send failed for another reason is kept.
    std::erase_if(observer_lanes_,
                  [](const ObserverLane& entry) { return entry.observer.is_closed() || entry.lane.is_closed(); });
  }
}

template <class Managers>
Task<void> BasicSdk<Managers>::handle(SourceManagerEvent event, Ctx&) {
  // Source events without a public counterpart end here.
  if (auto published = sdk_event_of(event)) publish(*published);
  co_return;
}

template <class Managers>
Task<void> BasicSdk<Managers>::handle(SensorManagerEvent event, Ctx&) {
  // No filter is needed, as the sensor overload of sdk_event_of always returns an event.
  publish(sdk_event_of(event));
  co_return;
}

template <class Managers>
Task<void> BasicSdk<Managers>::handle(SupervisionEvent<SourceManagerType> event, Ctx& ctx) {
  // The supervision handlers differ only in the role they pass, which supplies the log texts and
  // the kind of SdkError.
  sdk_detail::supervise(std::move(event), sdk_detail::kSourceRole, ctx);
  co_return;
}

template <class Managers>
Task<void> BasicSdk<Managers>::handle(SupervisionEvent<ParserManagerType> event, Ctx& ctx) {
  sdk_detail::supervise(std::move(event), sdk_detail::kParserRole, ctx);
  co_return;
}

template <class Managers>
Task<void> BasicSdk<Managers>::handle(SupervisionEvent<SensorManagerType> event, Ctx& ctx) {
  sdk_detail::supervise(std::move(event), sdk_detail::kSensorRole, ctx);
  co_return;
}

namespace sdk_detail {
// Treats a vanished task like a termination with an error. The manager left no error of its own,
// so ManagerTaskLost serves as the cause in both the log and the stop.
template <class Ctx>
void manager_lost(const ManagerRole& role, Ctx& ctx) {
  ManagerTaskLost lost;
  ORVANE_ERROR(kTarget, role.terminated_with_error + orvane::report(lost));
  ctx.stop(role.wrap(box_error(lost)));
}
}  // namespace sdk_detail

// The message carries no data: its type alone says which manager was lost. forward_supervision
// sends it after the last report, so earlier reports have been queued ahead of it.
template <class Managers>
Task<void> BasicSdk<Managers>::handle(detail::ManagerLost<SourceManagerType>, Ctx& ctx) {
  sdk_detail::manager_lost(sdk_detail::kSourceRole, ctx);
  co_return;
}

template <class Managers>
Task<void> BasicSdk<Managers>::handle(detail::ManagerLost<ParserManagerType>, Ctx& ctx) {
  sdk_detail::manager_lost(sdk_detail::kParserRole, ctx);
  co_return;
}

template <class Managers>
Task<void> BasicSdk<Managers>::handle(detail::ManagerLost<SensorManagerType>, Ctx& ctx) {
  sdk_detail::manager_lost(sdk_detail::kSensorRole, ctx);
  co_return;
}

}  // namespace orvane
