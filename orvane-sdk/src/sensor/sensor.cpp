/*
 * Runs one sensor as the parent of three permanent stages (selector, aggregator, processor) and up
 * to two calibration stages. Subscriptions posted to the parser manager bring records to the
 * selector and the aggregator; the aggregator's frames go to the processor, its raw frames to the
 * calibration stages, which are handed recipients of the processor for their results. Startup
 * wires the permanent stages in counted steps so that a failure can be undone, and a new
 * calibration replaces the calibration stages. Stage events return to the Sensor, which stops
 * itself when a permanent stage ends or any stage ends with an error.
 */
#include "orvane/sensor/sensor.hpp"

#include <utility>
#include <vector>

#include "orvane/actor/lane.hpp"
#include "orvane/logging/log.hpp"
#include "sensor/own_records.hpp"

namespace orvane::sensor {

// gcc 12 destroys a brace-initialized aggregate twice when it is built inside
// a co_await expression; messages are therefore named first.

namespace {

constexpr const char* kTarget = "sensor";
namespace pm = parser_manager::command;
using Reply = Result<void, SensorError>;

// Boxing erases the type of the error, which differs with the message type, so one kind of
// SensorError serves every mailbox.
template <class E>
SensorError send_failed(E e) {
  return SensorError::send_message(box_error(std::move(e)));
}

/// Posts `m` to `to`, waiting for room; a closed mailbox is a SendMessageError.
template <class To, class M>
Task<Reply> post(const To& to, M m) {
  auto posted = co_await to.do_send(std::move(m));
  if (!posted.ok()) co_return err(send_failed(std::move(posted).error()));
  co_return Reply();
}

/// Asks the processor a question and waits for the answer.
template <class Q>
Task<Result<typename Q::Reply, SensorError>> ask(const Address<Processor>& processor, Q question) {
  auto sent = co_await processor.send(std::move(question));
  if (!sent.ok()) co_return err(send_failed(std::move(sent).error()));
  // The first wait only covers posting the question; this one is for the reply. Their failures
  // stay apart, as a send error and a receive error, so a question that was never delivered can be
  // told from one that was never answered.
  auto answer = co_await std::move(sent).value();
  if (!answer.ok()) co_return err(SensorError::receive_message(box_error(std::move(answer).error())));
  co_return std::move(answer).value();
}

/// Signal, waiting for room (abort when it cannot be posted), then the end of the task.
Task<void> stop_stage(Recipient<Signal> stage, JoinHandle<void> task) { co_await stop_child(stage, task, kTarget); }

/// The aggregator never works off what is still queued: its task is aborted
/// right after the Signal, whether or not that could be posted.
Task<void> abort_stage(Recipient<Signal> stage, JoinHandle<void> task) {
  (void)co_await stage.do_send(Signal::Terminate);
  ORVANE_DEBUG(kTarget, "Stop Actor " + std::to_string(stage.index()) + " immediately");
  // The wait that follows makes the caller's join cover the end of the aborted task too, not just
  // the request to abort it.
  task.abort();
  (void)co_await task;
}

// Fills sensor_info_ when no record was given, so that the calibration stages and the model check
// have something to read before the first record arrives. The handle is set twice because the
// record and its inner info each carry one.
packet::SharedSensorInfo default_info(const BasicSensorInfo& basic) {
  auto info = std::make_shared<packet::SensorInfo>();
  info->handle = basic.handle;
  info->info.handle = basic.handle;
  info->info.serial_number = basic.serial_number;
  info->info.model = basic.model;
  return info;
}

template <class A>
Spawned<A> launch(A actor, const std::string& label) {
  // Starting an actor from its value does not fail.
  return A::run(std::move(actor), label).value();
}

std::string map_text(const std::array<std::uint16_t, calibration::zenth::CHANNEL_MAP_SLOTS>& map) {
  // The separator goes before every slot but the first, so slots that begin 3, 1, 2 are written as
  // "[3, 1, 2" and so on up to the closing bracket.
  std::string out = "[";
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(map[i]);
  }
  return out + "]";
}

// Copies the concrete record, chosen by family. Whatever is not Zenth is read through qfx(), so a
// further family needs its own branch ahead of that return.
calibration::BoxCalibration deep_copy(const calibration::BoxCalibration& c) {
  if (c.family() == calibration::CalibrationFamily::Zenth) {
    return calibration::BoxCalibration(std::make_unique<calibration::zenth::ZenthCalibration>(*c.zenth()));
  }
  return calibration::BoxCalibration(std::make_unique<calibration::qfx::Calibration>(*c.qfx()));
}

}  // namespace

ParserManagerLink ParserManagerLink::of(const Address<ParserManager>& a) {
  // The recipients are matched to the link's fields by position, here and in ordered(), so a new
  // command has to be added at the same place in both.
  return ParserManagerLink{a.boxed<pm::ListenPoints>(),       a.boxed<pm::ListenRawPoints>(),
                           a.boxed<pm::UnlistenRawPoints>(),  a.boxed<pm::ListenWaveform>(),
                           a.boxed<pm::ListenSensorInfo>(),   a.boxed<pm::UnlistenSensorInfo>(),
                           a.boxed<pm::ListenPanicMessage>(), a.boxed<pm::Update>()};
}

ParserManagerLink ParserManagerLink::ordered() const {
  // A link that is already ordered is returned as it is, so a lane shared by all sensors is not
  // wrapped in a second one.
  if (in_order) return *this;
  // All eight recipients go through a single lane, so commands of different types keep the order
  // in which they were posted: an unlisten cannot overtake the listen before it. The trailing true
  // in the result marks it as ordered.
  auto [points, raw, unlisten_raw, waveform, info, unlisten_info, panic, settings] =
      ordered_lane(listen_points, listen_raw_points, unlisten_raw_points, listen_waveform, listen_sensor_info,
                   unlisten_sensor_info, listen_panic_message, update);
  return ParserManagerLink{std::move(points), std::move(raw),           std::move(unlisten_raw), std::move(waveform),
                           std::move(info),   std::move(unlisten_info), std::move(panic),        std::move(settings),
                           true};
}

std::string zenth_parser_settings(std::uint64_t handle, const calibration::zenth::ZenthCalibration& c) {
  // Every line after the first begins with 24 spaces. As an example of the signed form used for
  // the handle, 18446744073709551615 is written as -1.
  const std::string next = "\n" + std::string(24, ' ');
  // Handles of 2^63 and more are written as their signed value, which is
  // what the configuration readers take back.
  return "[parser]" + next + "[parser.zenth]" + next + "handle = " + std::to_string(static_cast<std::int64_t>(handle)) +
         next + "rx_to_tx_map = " + map_text(c.rx_to_tx_map) + next + "main_to_probe_map = " +
         map_text(c.main_to_probe_map) + next + "offset = " + std::to_string(c.offset) + next +
         "ghost_threshold = " + std::to_string(c.ghost_threshold);
}

// The stages are launched while the arguments of the delegated constructor are built, so they
// already run when the Sensor's members are set, but nothing connects them until initialize has
// run.
Sensor::Sensor(BasicSensorInfo basic_info, packet::SharedSensorInfo info, ParserManagerLink parser_manager,
               std::shared_ptr<const CalibrationStageFactory> stages)
    : Sensor(basic_info, std::move(info), std::move(parser_manager), std::move(stages),
             // A braced list creates the stages in this order, so their ids ascend.
             PermanentStages{
                 launch(Selector(basic_info.handle), "selector_" + std::to_string(basic_info.serial_number)),
                 launch(FrameAggregator(basic_info.handle, FrameAggregationMode::parity()),
                        "aggregator_" + std::to_string(basic_info.serial_number)),
                 launch(Processor{}, "processor_" + std::to_string(basic_info.serial_number))}) {}

// Takes over the address and the task of each running stage. A null info is allowed and is
// replaced by a record made from basic_info.
Sensor::Sensor(BasicSensorInfo basic_info, packet::SharedSensorInfo info, ParserManagerLink parser_manager,
               std::shared_ptr<const CalibrationStageFactory> stages, PermanentStages permanent)
    : basic_info_(basic_info),
      handle_(basic_info.handle),
      sensor_info_(info ? std::move(info) : default_info(basic_info)),
      parser_manager_(std::move(parser_manager)),
      stages_(std::move(stages)),
      selector_(std::move(permanent.selector.address)),
      selector_task_(std::move(permanent.selector.handle)),
      aggregator_(std::move(permanent.aggregator.address)),
      aggregator_task_(std::move(permanent.aggregator.handle)),
      processor_(std::move(permanent.processor.address)),
      processor_task_(std::move(permanent.processor.handle)) {}

Sensor::~Sensor() = default;

// ---- start and stop -------------------------------------------------------

Task<Result<void, SensorError>> Sensor::post_start(Context<Sensor>& ctx) {
  // Counts the wiring steps that went through. It is passed by reference, so it is right even when
  // initialize returns early: if the fifth step fails it holds 4, and undo_start withdraws the
  // Sensor's own information subscription but not the selector's.
  int done = 0;
  auto started = co_await initialize(ctx, done);
  if (!started.ok()) {
    co_await undo_start(ctx, done);
    co_return started;
  }
  ORVANE_INFO(kTarget, "Sensor " + std::to_string(serial_number()) + " is ready");
  co_return Reply();
}

Task<Reply> Sensor::initialize(Context<Sensor>& ctx, int& done) {
  // The Sensor's own mailbox takes its sensor's information records from
  // the information parser, which may wait for room in it, and the parser
  // manager may wait for room in that parser's mailbox: the Sensor therefore
  // never waits for room in the parser manager's mailbox, at start or in a
  // handler. Its commands there go through a lane, in order: the one all
  // sensors share when the sensor manager gave it, or one of its own.
  parser_manager_ = parser_manager_.ordered();
  // Stage events come through lanes that never fill up: a stage's end is
  // never lost while the Sensor waits for room somewhere.
  Supervisor<Selector> selector{unbounded_lane<SupervisionEvent<Selector>>(ctx.address())};
  // Supervision is wired before any data, so a stage that ends during the later steps can already
  // be reported. The count goes up only after a post succeeded, here and in each step below.
  if (auto r = co_await post(selector_, std::move(selector)); !r.ok()) co_return r;
  ++done;
  Supervisor<FrameAggregator> aggregator{unbounded_lane<SupervisionEvent<FrameAggregator>>(ctx.address())};
  if (auto r = co_await post(aggregator_, std::move(aggregator)); !r.ok()) co_return r;
  ++done;
  Supervisor<Processor> processor{unbounded_lane<SupervisionEvent<Processor>>(ctx.address())};
  if (auto r = co_await post(processor_, std::move(processor)); !r.ok()) co_return r;
  ++done;
  // Step 4, the lower threshold in undo_start. This subscription keeps sensor_info_ current for
  // calibration stages created later.
  pm::ListenSensorInfo own{own_records(ctx.address().boxed<packet::SharedSensorInfo>(), handle_)};
  if (auto r = co_await post(parser_manager_.listen_sensor_info, std::move(own)); !r.ok()) co_return r;
  ++done;
  // Connects the aggregator's output to the processor. Point frames reach the frame listeners only
  // by this way, whether or not a calibrator exists.
  auto frames = Observer<Frame>::Register(processor_.boxed<Frame>());
  if (auto r = co_await post(aggregator_, std::move(frames)); !r.ok()) co_return r;
  ++done;
  pm::ListenWaveform waveforms{own_records(selector_.boxed<packet::SharedWaveform>(), handle_)};
  if (auto r = co_await post(parser_manager_.listen_waveform, std::move(waveforms)); !r.ok()) co_return r;
  ++done;
  // Step 7, the upper threshold in undo_start. Adding, removing or moving a step before this one
  // means adjusting the numbers 4 and 7 there.
  pm::ListenSensorInfo infos{own_records(selector_.boxed<packet::SharedSensorInfo>(), handle_)};
  if (auto r = co_await post(parser_manager_.listen_sensor_info, std::move(infos)); !r.ok()) co_return r;
  ++done;
  pm::ListenPanicMessage panics{own_records(selector_.boxed<packet::SharedPanicMessage>(), handle_)};
  if (auto r = co_await post(parser_manager_.listen_panic_message, std::move(panics)); !r.ok()) co_return r;
  ++done;
  co_return Reply();
}

Task<void> Sensor::undo_start(Context<Sensor>& ctx, int done) {
  // The information subscriptions made so far are withdrawn (the parser
  // manager has no withdrawal of waveform or panic listeners: the selector
  // ends below, and the parsers drop its closed mailbox), then every stage
  // is stopped: none is left running.
  if (done >= 4) {
    // The wrapper made by own_records reports the index of the recipient inside it, so the bare
    // recipient is used here to name the listener that was subscribed wrapped.
    pm::UnlistenSensorInfo own{ctx.address().boxed<packet::SharedSensorInfo>()};
    (void)co_await parser_manager_.unlisten_sensor_info.do_send(std::move(own));
  }
  if (done >= 7) {
    pm::UnlistenSensorInfo infos{selector_.boxed<packet::SharedSensorInfo>()};
    (void)co_await parser_manager_.unlisten_sensor_info.do_send(std::move(infos));
  }
  co_await stop_stages();
}

Task<Reply> Sensor::post_stop(Context<Sensor>& ctx) {
  // Comes before stop_stages, which stops just what the task members and the slots hold at that
  // moment; a stage put into a slot afterwards would keep running.
  co_await finish_setups(ctx);
  co_await stop_stages();
  ORVANE_INFO(kTarget, "Sensor " + std::to_string(serial_number()) + " is stopped");
  co_return Reply();
}

Task<void> Sensor::stop_stages() {
  // Each stage is stopped in a task of its own and all of them are awaited at the end, so a slow
  // stage does not hold up the signals to the others. Every task handle is moved out and its
  // member cleared, so a second call finds nothing left to stop.
  std::vector<JoinHandle<void>> stopping;
  auto span = log::current_span();
  if (selector_task_) {
    stopping.push_back(spawn(stop_stage(selector_.boxed<Signal>(), std::move(*selector_task_)), span));
    selector_task_.reset();
  }
  if (processor_task_) {
    stopping.push_back(spawn(stop_stage(processor_.boxed<Signal>(), std::move(*processor_task_)), span));
    processor_task_.reset();
  }
  if (aggregator_task_) {
    stopping.push_back(spawn(abort_stage(aggregator_.boxed<Signal>(), std::move(*aggregator_task_)), span));
    aggregator_task_.reset();
  }
  for (auto* slot : {&calibrator_, &image_organizer_}) {
    if (!*slot) continue;
    // The slot is emptied before the stop begins, so no other code can pick up a stage that is on
    // its way out.
    auto stage = std::move(**slot);
    slot->reset();
    stopping.push_back(spawn(stop_stage(stage.link->stop(), std::move(stage.task)), span));
  }
  for (auto& h : stopping) (void)co_await h;
}

// ---- records and listeners -------------------------------------------------

Task<void> Sensor::handle(packet::SharedSensorInfo info, Context<Sensor>&) {
  // The check is needed although the subscription is wrapped: OwnRecords filters only the do_send
  // forms, not send. The record kept here is the one handed to new calibration stages, and its
  // model decides whether an image organizer is allowed.
  if (info && info->handle == handle_) sensor_info_ = std::move(info);
  co_return;
}

Task<Reply> Sensor::activate_with_raw_points(const std::optional<CalibrationStage>& stage) {
  // A missing stage is not an error. The listener is registered by then, and install finds it when
  // a stage is created later.
  if (!stage) co_return Reply();
  // The aggregator is subscribed to raw batches before the stage is activated, since the stage
  // works on the raw frames built from them.
  pm::ListenRawPoints raw{own_records(aggregator_.boxed<packet::SharedRawPoints>(), handle_)};
  if (auto r = co_await post(parser_manager_.listen_raw_points, std::move(raw)); !r.ok()) co_return r;
  auto activated = co_await stage->link->activate();
  if (!activated.ok()) co_return err(SensorError::send_message(std::move(activated).error()));
  co_return Reply();
}

Task<Reply> Sensor::handle(command::ListenFrames m, Context<Sensor>&) {
  // The listener is registered before the points are requested, so the first frame already finds
  // it.
  if (auto r = co_await post(processor_, Observer<packet::SharedPoints>::Register(std::move(m.recipient))); !r.ok()) {
    co_return r;
  }
  pm::ListenPoints points{own_records(aggregator_.boxed<packet::SharedPoints>(), handle_)};
  if (auto r = co_await post(parser_manager_.listen_points, std::move(points)); !r.ok()) co_return r;
  // A calibrator additionally needs raw batches, so with one in place the aggregator is subscribed
  // to both kinds of points.
  co_return co_await activate_with_raw_points(calibrator_);
}

Task<Reply> Sensor::handle(command::ListenRawFrames m, Context<Sensor>&) {
  // Raw listeners are served by the selector, past the aggregator and the processor: they receive
  // single raw batches, not whole frames, and need no calibration.
  if (auto r = co_await post(selector_, Observer<packet::SharedRawPoints>::Register(std::move(m.recipient))); !r.ok()) {
    co_return r;
  }
  pm::ListenRawPoints raw{own_records(selector_.boxed<packet::SharedRawPoints>(), handle_)};
  co_return co_await post(parser_manager_.listen_raw_points, std::move(raw));
}

Task<Reply> Sensor::handle(command::ListenImage m, Context<Sensor>&) {
  if (auto r = co_await post(processor_, Observer<Image>::Register(std::move(m.recipient))); !r.ok()) co_return r;
  // Without an image organizer the request still succeeds, and images begin once a calibration
  // installs one.
  co_return co_await activate_with_raw_points(image_organizer_);
}

Task<void> Sensor::handle(command::SetFrameAggregationMode m, Context<Sensor>&) {
  // The aggregator keeps its mode when it cannot be reached.
  (void)co_await aggregator_.do_send(std::move(m));
}

// ---- supervision -----------------------------------------------------------

Task<void> Sensor::stage_event(const char* name, bool permanent, StageReport::What what,
                               std::optional<SensorError> error, Context<Sensor>& ctx) {
  using What = StageReport::What;
  // An error event is only logged. A termination with an error stops the Sensor whichever stage it
  // was, and one without an error does so only for a permanent stage. State changes match neither
  // branch and have no effect.
  if (what == What::Error) {
    ORVANE_WARN(kTarget, std::string(name) + " error: " + (error ? report(*error) : std::string()));
  } else if (what == What::Terminated) {
    if (error) {
      ORVANE_ERROR(kTarget, std::string(name) + " terminated with error: " + report(*error));
      ctx.stop(std::move(error));
    } else {
      ORVANE_DEBUG(kTarget, std::string(name) + " terminated");
      // A calibration stage also ends in normal operation, when remove takes it out for a
      // replacement, so its clean end must not stop the Sensor.
      if (permanent) ctx.stop();
    }
  }
  co_return;
}

namespace {

// Brings the events of the permanent stages into the form that StageReport has for the calibration
// stages, so stage_event can handle both. The error is moved out, so the event is used up
// afterwards.
template <class A>
std::pair<StageReport::What, std::optional<SensorError>> read_event(SupervisionEvent<A>& event) {
  using Ev = SupervisionEvent<A>;
  if (auto* e = std::get_if<typename Ev::Error>(&event.event)) return {StageReport::What::Error, std::move(e->error)};
  if (auto* t = std::get_if<typename Ev::Terminated>(&event.event)) {
    return {StageReport::What::Terminated, std::move(t->error)};
  }
  return {StageReport::What::StateChanged, std::nullopt};
}

}  // namespace

Task<void> Sensor::handle(SupervisionEvent<Selector> event, Context<Sensor>& ctx) {
  auto [what, error] = read_event(event);
  co_await stage_event("Selector", true, what, std::move(error), ctx);
}

Task<void> Sensor::handle(SupervisionEvent<FrameAggregator> event, Context<Sensor>& ctx) {
  auto [what, error] = read_event(event);
  co_await stage_event("Frame aggregator", true, what, std::move(error), ctx);
}

Task<void> Sensor::handle(SupervisionEvent<Processor> event, Context<Sensor>& ctx) {
  auto [what, error] = read_event(event);
  // The log calls the processor "Splitter", so its messages are found under that name.
  co_await stage_event("Splitter", true, what, std::move(error), ctx);
}

Task<void> Sensor::handle(StageReport r, Context<Sensor>& ctx) {
  const char* name = r.kind == StageKind::Calibrator ? "Calibrator" : "Image organizor";
  co_await stage_event(name, false, r.what, std::move(r.error), ctx);
}

// ---- calibration stages ----------------------------------------------------

Recipient<StageReport> Sensor::stage_reports(Context<Sensor>& ctx) {
  // Made on first use and then kept, so both calibration stages and all their later replacements
  // report through the same lane.
  if (!stage_reports_) stage_reports_ = unbounded_lane<StageReport>(ctx.address());
  return *stage_reports_;
}

Task<Reply> Sensor::handle(command::SetCalibration m, Context<Sensor>& ctx) {
  // The calibrator and the image organizer each own a record.
  auto copy = deep_copy(m.calibration);
  const auto serial = serial_number();
  // An error reply does not mean that nothing changed. When the calibrator fails, the image
  // organizer is left as it was, with its former calibration; when the organizer fails, the new
  // calibrator stays in place.
  if (auto r = co_await create_calibrator(std::move(copy), serial, ctx); !r.ok()) co_return r;
  co_return co_await create_image_organizer(m.calibration, serial, ctx);
}

// Wires a stage that already runs and stores it only when every step succeeded. The slot must be
// empty on entry, which the callers ensure through remove: assigning over a stage would drop its
// handle without stopping it.
template <class Query>
Task<Reply> Sensor::install(CalibrationStage created, std::optional<CalibrationStage>& slot) {
  const StageLink& link = *created.link;
  const auto sensor_info = link.sensor_info();
  // These two flags record which registrations went through, so the cleanup withdraws only what
  // was made.
  bool listening = false;
  bool observing = false;
  // The steps sit in a lambda that is called and awaited at once, so a co_return inside leaves
  // only the wiring and the cleanup below still runs. Awaiting it in the same expression also
  // keeps its captured references valid.
  auto wired = co_await [&]() -> Task<Reply> {
    if (sensor_info) {
      pm::ListenSensorInfo listen{own_records(*sensor_info, handle_)};
      if (auto r = co_await post(parser_manager_.listen_sensor_info, std::move(listen)); !r.ok()) co_return r;
      listening = true;
    }
    if (auto r = co_await post(aggregator_, Observer<RawFrame>::Register(link.raw_frames())); !r.ok()) co_return r;
    observing = true;
    // Finds listeners that registered before this stage existed; those that come later activate it
    // through activate_with_raw_points. Without a listener the stage stays wired but idle, and no
    // raw batches are requested for it.
    auto wanted = co_await ask(processor_, Query{});
    if (!wanted.ok()) co_return err(std::move(wanted).error());
    if (*wanted) {
      pm::ListenRawPoints raw{own_records(aggregator_.boxed<packet::SharedRawPoints>(), handle_)};
      if (auto r = co_await post(parser_manager_.listen_raw_points, std::move(raw)); !r.ok()) co_return r;
      auto activated = co_await link.activate();
      if (!activated.ok()) co_return err(SensorError::send_message(std::move(activated).error()));
    }
    co_return Reply();
  }();
  if (wired.ok()) {
    slot = std::move(created);
    co_return wired;
  }
  // A stage that could not be wired is withdrawn and stopped, not left
  // running unseen.
  if (observing) (void)co_await aggregator_.do_send(Observer<RawFrame>::Unregister(link.raw_frames()));
  if (listening) {
    pm::UnlistenSensorInfo unlisten{*sensor_info};
    (void)co_await parser_manager_.unlisten_sensor_info.do_send(std::move(unlisten));
  }
  // Only the task is moved out of created, so link still refers to a live object whichever
  // argument is evaluated first.
  co_await stop_stage(link.stop(), std::move(created.task));
  co_return wired;
}

Task<Reply> Sensor::remove(std::optional<CalibrationStage>& slot) {
  // An empty slot counts as removed, so the first calibration takes the same path as a
  // replacement.
  if (!slot) co_return Reply();
  auto stage = std::move(*slot);
  slot.reset();
  auto kinds = co_await ask(processor_, ListenerKinds{});
  Reply result;
  if (!kinds.ok()) {
    result = err(std::move(kinds).error());
  } else if (!kinds->first && !kinds->second) {
    // Both calibration stages are fed from the aggregator's raw batches, so the subscription is
    // withdrawn only when both flags in the processor's answer are false. Otherwise it is kept,
    // also for the stage that remains.
    pm::UnlistenRawPoints unlisten{aggregator_.boxed<packet::SharedRawPoints>()};
    result = co_await post(parser_manager_.unlisten_raw_points, std::move(unlisten));
  }
  // The stage is stopped also when the question failed: it is out of its slot.
  co_await stop_stage(stage.link->stop(), std::move(stage.task));
  // A failed question or withdrawal is returned only now, with the stage already stopped; the
  // create functions then give up and the slot stays empty.
  co_return result;
}

Task<Reply> Sensor::delete_calibrator() { co_return co_await remove(calibrator_); }

Task<Reply> Sensor::delete_image_organizer() { co_return co_await remove(image_organizer_); }

Task<Reply> Sensor::create_calibrator(calibration::BoxCalibration calibration, std::uint32_t serial_number,
                                      Context<Sensor>& ctx) {
  // The old stage goes first because install needs an empty slot. A failure in any later step
  // therefore leaves the sensor without a calibrator.
  if (auto r = co_await delete_calibrator(); !r.ok()) co_return r;
  if (calibration.family() == calibration::CalibrationFamily::Zenth) {
    // Posted before install, so that in the ordered lane the settings precede the new stage's
    // subscriptions. They must also be written before the calibration is moved into the inputs
    // below.
    pm::Update settings{zenth_parser_settings(handle_, *calibration.zenth())};
    if (auto r = co_await post(parser_manager_.update, std::move(settings)); !r.ok()) co_return r;
  }
  CalibratorInputs inputs{"calibrator_" + std::to_string(serial_number),
                          handle_,
                          serial_number,
                          std::move(calibration),
                          sensor_info_,
                          processor_.boxed<Frame>(),
                          stage_reports(ctx)};
  auto created = stages_->create_calibrator(std::move(inputs));
  if (!created.ok()) co_return err(std::move(created).error());
  // HasFrameListener is the question for this stage because calibrated frames go to the frame
  // listeners; the image organizer asks for image listeners instead.
  if (auto r = co_await install<HasFrameListener>(std::move(created).value(), calibrator_); !r.ok()) co_return r;
  ORVANE_INFO(kTarget, "Calibrator of sensor " + std::to_string(serial_number) + " is ready");
  co_return Reply();
}

Task<Reply> Sensor::create_image_organizer(const calibration::BoxCalibration& calibration, std::uint32_t serial_number,
                                           Context<Sensor>& ctx) {
  if (auto r = co_await delete_image_organizer(); !r.ok()) co_return r;
  // Both the model in the latest information record and the calibration must be Zenth. The check
  // follows the removal, so a calibration that is refused here still ends the former image
  // organizer.
  if (!calibration::is_zenth_model(sensor_info_->info.model) ||
      calibration.family() != calibration::CalibrationFamily::Zenth) {
    co_return err(SensorError::image_organizor_not_supported());
  }
  ImageOrganizerInputs inputs{"image_organizer_" + std::to_string(serial_number),
                              handle_,
                              serial_number,
                              calibration.shared_zenth(),
                              sensor_info_,
                              processor_.boxed<Image>(),
                              stage_reports(ctx)};
  auto created = stages_->create_image_organizer(std::move(inputs));
  if (!created.ok()) co_return err(std::move(created).error());
  // When ListenImage came before SetCalibration, install finds that listener, requests the raw
  // batches and activates the organizer right away.
  if (auto r = co_await install<HasImageListener>(std::move(created).value(), image_organizer_); !r.ok()) co_return r;
  ORVANE_INFO(kTarget, "Image organizor of sensor " + std::to_string(serial_number) + " is ready");
  co_return Reply();
}

}  // namespace orvane::sensor
