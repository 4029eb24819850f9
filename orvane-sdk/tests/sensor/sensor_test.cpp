// The Sensor actor against a parser manager made of channels: its stages and
// their labels, its registrations in order, listeners, the aggregation mode,
// its information record, the stop of every stage, the clean-up after a
// failed start, and the calibration stages through a factory of stand-ins.
#include "orvane/sensor/sensor.hpp"

#include <mutex>

#include "fake_parser_manager.hpp"
#include "sensor_test_support.hpp"

namespace orvane::sensor {
// Named, not anonymous: the stand-in stage's types end up in coroutine frames
// of the library's templates.
namespace sensor_test {

using test::Channel;
using test::eventually;
namespace pm = parser_manager::command;
using test::FakeParserManager;

constexpr std::uint64_t kHandle = 0x0A0000020A000001ull;
constexpr std::uint32_t kSerial = 42;

/// A calibration stage stand-in: counts what reaches it, and ends with an
/// error on request.
class FakeStage : public Actor<FakeStage> {
 public:
  using Error = SensorError;
  struct Probe {
    std::atomic<bool> active{false};
    std::atomic<int> raw_frames{0};
    std::atomic<int> infos{0};
  };
  struct Fail {
    std::optional<SensorError> error;
  };
  struct CountInfos {
    using Reply = int;
  };

  explicit FakeStage(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  void handle(Activate) { probe_->active = true; }
  int handle(CountInfos) { return probe_->infos; }
  Task<void> handle(RawFrame, Context<FakeStage>&) {
    ++probe_->raw_frames;
    co_return;
  }
  Task<void> handle(packet::SharedSensorInfo, Context<FakeStage>&) {
    ++probe_->infos;
    co_return;
  }
  Task<void> handle(Fail f, Context<FakeStage>& ctx) {
    ctx.stop(std::move(f.error));
    co_return;
  }

 private:
  std::shared_ptr<Probe> probe_;
};

/// Makes FakeStages and remembers each one.
class FakeStages final : public CalibrationStageFactory {
 public:
  struct Made {
    std::string label;
    StageKind kind;
    std::uint64_t handle;
    Address<FakeStage> address;
    std::shared_ptr<FakeStage::Probe> probe;
  };

  Result<CalibrationStage, SensorError> create_calibrator(CalibratorInputs in) const override {
    return make(in.label, StageKind::Calibrator, in.handle, std::move(in.supervisor));
  }
  Result<CalibrationStage, SensorError> create_image_organizer(ImageOrganizerInputs in) const override {
    EXPECT_NE(in.calibration, nullptr);
    return make(in.label, StageKind::ImageOrganizer, in.handle, std::move(in.supervisor));
  }
  std::vector<Made> made() const {
    std::lock_guard lock(mu_);
    return made_;
  }

 private:
  Result<CalibrationStage, SensorError> make(const std::string& label, StageKind kind, std::uint64_t handle,
                                             Recipient<StageReport> supervisor) const {
    auto probe = std::make_shared<FakeStage::Probe>();
    auto spawned = FakeStage::create(label, supervise_as<FakeStage>(std::move(supervisor), kind),
                                     [&](auto&) -> Result<FakeStage, SensorError> { return FakeStage(probe); });
    if (!spawned.ok()) return err(std::move(spawned).error());
    {
      std::lock_guard lock(mu_);
      made_.push_back(Made{label, kind, handle, spawned->address, probe});
    }
    return CalibrationStage{std::make_unique<AddressStageLink<FakeStage>>(spawned->address),
                            std::move(spawned->handle)};
  }
  mutable std::mutex mu_;
  mutable std::vector<Made> made_;
};

template <class M>
std::vector<std::uint64_t> ids(Channel<M>& channel, std::size_t count = 0) {
  std::vector<std::uint64_t> out;
  for (auto& m : test::arrived(channel, count)) out.push_back(m.recipient.index());
  return out;
}

class SensorTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_filter("debug"); }
  void TearDown() override {
    stop_sensor();
    log::set_filter("info");
  }

  void start(std::uint16_t model = 25, packet::SharedSensorInfo info = nullptr) {
    BasicSensorInfo basic;
    basic.handle = kHandle;
    basic.serial_number = kSerial;
    basic.model = model;
    auto guard = rt_.enter();
    sensor_.emplace(Sensor::create("sensor_" + std::to_string(kSerial), *supervisor_.recipient,
                                   [&](auto&) -> Result<Sensor, SensorError> {
                                     return Sensor(basic, info, parser_manager_.link(), stages_);
                                   })
                        .value());
  }
  void wait_ready() {
    ASSERT_TRUE(eventually([&] { return !capture_.with_text("Sensor 42 is ready").empty(); }));
  }
  void stop_sensor() {
    if (sensor_ && !sensor_->handle.is_finished()) {
      (void)sensor_->address.blocking_do_send(Signal::Terminate);
      (void)sensor_->handle.wait();
    }
  }
  template <class M>
  auto ask(M m) {
    return sensor_->address.blocking_send(std::move(m)).value().blocking_recv().value();
  }
  /// The id of the stage labelled `label`, from its creation line.
  std::uint64_t id_of(const std::string& label) const {
    for (auto& r : capture_.with_text(" created")) {
      if (log::field_str(r, "Actor", "label") == label) return log::field_u64(r, "Actor", "id").value_or(~0ull);
    }
    ADD_FAILURE() << "no actor labelled " << label;
    return ~0ull;
  }
  bool ended(const std::string& label) const { return !capture_.with_text("Actor " + label + " stopped").empty(); }
  /// The selector and the processor ran their stop; the aggregator was aborted.
  void expect_stages_stopped() const {
    EXPECT_TRUE(ended("selector_42"));
    EXPECT_TRUE(ended("processor_42"));
    const auto aggregator = std::to_string(id_of("aggregator_42"));
    EXPECT_EQ(capture_.with_text("Stop Actor " + aggregator + " immediately").size(), 1u);
  }
  /// The aggregator's recipient of point batches, as the Sensor registered it.
  Recipient<packet::SharedPoints> aggregator_points() {
    auto listens = test::arrived(parser_manager_.listen_points, 1);
    EXPECT_FALSE(listens.empty());
    return listens.back().recipient;
  }
  /// The final supervision event of the Sensor: its error, if any.
  std::optional<SensorError> termination() {
    std::optional<std::optional<SensorError>> end;
    EXPECT_TRUE(eventually([&] {
      for (auto& ev : supervisor_.drain()) {
        if (auto* t = std::get_if<SupervisionEvent<Sensor>::Terminated>(&ev.event)) end = t->error;
      }
      return end.has_value();
    }));
    return end.value_or(std::nullopt);
  }

  log::CaptureSink capture_;
  Runtime rt_{Runtime::Options{"sensor-test", 2}};
  FakeParserManager parser_manager_;
  Channel<SupervisionEvent<Sensor>> supervisor_{64};
  std::shared_ptr<FakeStages> stages_ = std::make_shared<FakeStages>();
  std::optional<Spawned<Sensor>> sensor_;
};

TEST_F(SensorTest, CreatesItsStagesAndRegistersThemInOrder) {
  start();
  wait_ready();
  const auto selector = id_of("selector_42");
  const auto aggregator = id_of("aggregator_42");
  const auto processor = id_of("processor_42");
  EXPECT_LT(selector, aggregator);
  EXPECT_LT(aggregator, processor);
  // The Sensor itself, then its selector, follow the sensor information.
  EXPECT_EQ(ids(parser_manager_.listen_sensor_info, 2), (std::vector<std::uint64_t>{sensor_->address.index(), selector}));
  EXPECT_EQ(ids(parser_manager_.listen_waveform, 1), std::vector<std::uint64_t>{selector});
  EXPECT_EQ(ids(parser_manager_.listen_panic_message, 1), std::vector<std::uint64_t>{selector});
  // No batches before a listener asks for them.
  EXPECT_TRUE(parser_manager_.listen_points.drain().empty());
  EXPECT_TRUE(parser_manager_.listen_raw_points.drain().empty());
  // Every stage reports to the Sensor (posted without a reply: seen a moment later).
  const std::string supervised = "Set Actor " + std::to_string(sensor_->address.index()) + " as supervisor";
  ASSERT_TRUE(eventually([&] { return capture_.with_text(supervised).size() == 3; }));
  for (const char* label : {"selector_42", "aggregator_42", "processor_42"}) {
    EXPECT_EQ(test::lines_of(capture_, label, supervised).size(), 1u) << label;
  }
}

TEST_F(SensorTest, FrameListenersGetOneBatchPerFrameInTheForwardedMode) {
  start();
  wait_ready();
  Channel<packet::SharedPoints> listener{64};
  EXPECT_TRUE(ask(command::ListenFrames{*listener.recipient}).ok());
  auto aggregator = aggregator_points();
  EXPECT_EQ(aggregator.index(), id_of("aggregator_42"));
  EXPECT_TRUE(parser_manager_.listen_raw_points.drain().empty());  // no calibrator: no raw batches
  // Without an image organizer an image listener reaches the processor only.
  Channel<Image> images;
  EXPECT_TRUE(ask(command::ListenImage{*images.recipient}).ok());
  EXPECT_TRUE(parser_manager_.listen_raw_points.drain().empty());
  EXPECT_TRUE(parser_manager_.listen_points.drain().empty());

  // Replied to once the mode is posted to the aggregator, before the batches.
  (void)ask(command::SetFrameAggregationMode{FrameAggregationMode::with_period(10)});
  for (int i = 1; i <= 128; ++i) ASSERT_TRUE(aggregator.blocking_do_send(test::points_batch(kHandle, i, 2)).ok());
  // Timestamps 1 to 128 with a period of 10: eleven frames of 11 batches.
  std::vector<packet::SharedPoints> frames;
  ASSERT_TRUE(eventually([&] {
    for (auto& f : listener.drain()) frames.push_back(std::move(f));
    return frames.size() >= 11;
  }));
  for (std::size_t k = 0; k < frames.size(); ++k) {
    EXPECT_EQ(frames[k]->timestamp, static_cast<std::int64_t>(1 + 11 * k));
    EXPECT_EQ(frames[k]->points.size(), 22u);
  }
}

TEST_F(SensorTest, KeepsItsOwnLatestInformationRecord) {
  start(33);
  wait_ready();
  auto info = ask(command::GetSensorInfo{});
  EXPECT_EQ(info->handle, kHandle);
  EXPECT_EQ(info->info.serial_number, kSerial);
  EXPECT_EQ(info->info.model, 33);
  EXPECT_EQ(info->receive_time, 0);
  EXPECT_EQ(info->info.temperature, 0);

  auto foreign = std::make_shared<packet::SensorInfo>();
  foreign->handle = kHandle + 1;
  foreign->info.serial_number = 7;
  auto own = std::make_shared<packet::SensorInfo>();
  own->handle = kHandle;
  own->info.serial_number = 43;
  own->receive_time = 5;
  ASSERT_TRUE(sensor_->address.blocking_send(packet::SharedSensorInfo(foreign)).value().blocking_recv().ok());
  EXPECT_EQ(ask(command::GetSensorInfo{}), info);
  ASSERT_TRUE(sensor_->address.blocking_send(packet::SharedSensorInfo(own)).value().blocking_recv().ok());
  EXPECT_EQ(ask(command::GetSensorInfo{}), own);
  // The stop line follows the record; the stages keep their first labels.
  stop_sensor();
  EXPECT_EQ(capture_.with_text("Sensor 43 is stopped").size(), 1u);
  EXPECT_TRUE(ended("selector_42"));
}

TEST_F(SensorTest, StopEndsEveryStageAndPublishesNoPendingBatch) {
  start();
  wait_ready();
  Channel<packet::SharedPoints> listener{64};
  EXPECT_TRUE(ask(command::ListenFrames{*listener.recipient}).ok());
  auto aggregator = aggregator_points();
  // 127 batches, each with a new parity: all would close frames at the 128th.
  for (int i = 1; i <= 127; ++i) {
    ASSERT_TRUE(aggregator.blocking_do_send(test::points_batch(kHandle, i, 2, (i % 2) * 4)).ok());
  }
  stop_sensor();
  EXPECT_EQ(termination(), std::nullopt);
  EXPECT_TRUE(listener.drain().empty());
  const auto id = [&](const char* label) { return std::to_string(id_of(label)); };
  EXPECT_EQ(capture_.with_text("Waiting for Actor " + id("selector_42") + " to stop").size(), 1u);
  EXPECT_EQ(capture_.with_text("Waiting for Actor " + id("processor_42") + " to stop").size(), 1u);
  expect_stages_stopped();
  EXPECT_EQ(capture_.with_text("Sensor 42 is stopped").size(), 1u);
}

TEST_F(SensorTest, AFailedStartWithdrawsItsSubscriptionsAndStopsItsStages) {
  struct Case {
    const char* closed;  // the parser manager command whose channel is gone
    std::size_t unlistened;
  };
  const Case cases[] = {{"listen_sensor_info", 0}, {"listen_waveform", 1}, {"listen_panic_message", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closed);
    parser_manager_ = FakeParserManager{};
    capture_.clear();
    supervisor_.drain();
    const std::string closed = c.closed;
    if (closed == "listen_sensor_info") parser_manager_.listen_sensor_info.reader.reset();
    if (closed == "listen_waveform") parser_manager_.listen_waveform.reader.reset();
    if (closed == "listen_panic_message") parser_manager_.listen_panic_message.reader.reset();
    start();
    auto error = termination();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), SensorErrorKind::SendMessageError);
    EXPECT_EQ(report(*error), "could not send message: channel closed");
    (void)sensor_->handle.wait();
    EXPECT_TRUE(capture_.with_text("is ready").empty());
    EXPECT_TRUE(capture_.with_text("is stopped").empty());
    auto unlistened = ids(parser_manager_.unlisten_sensor_info, c.unlistened);
    ASSERT_EQ(unlistened.size(), c.unlistened);
    if (c.unlistened > 0) {
      EXPECT_EQ(unlistened[0], sensor_->address.index());
    }
    if (c.unlistened > 1) {
      EXPECT_EQ(unlistened[1], id_of("selector_42"));
    }
    // Stopped by the Sensor, not left to notice a closed mailbox.
    expect_stages_stopped();
    EXPECT_TRUE(capture_.with_text("Mailbox is dropped").empty());
    sensor_.reset();
  }
}

/// Posts `what` as an event of a stage of type A to the Sensor.
template <class A>
void report_as(const Address<Sensor>& sensor, const std::string& what) {
  auto [stage, mailbox] = make_mailbox<A>(8);
  using Ev = SupervisionEvent<A>;
  auto error = SensorError::custom(box_error(MessageError("stage broke")));
  Ev event{typename Ev::StateChanged{stage, ActorState::Running}};
  if (what == "error") event = Ev{typename Ev::Error{stage, error}};
  if (what == "ended") event = Ev{typename Ev::Terminated{stage, std::nullopt}};
  if (what == "failed") event = Ev{typename Ev::Terminated{stage, error}};
  ASSERT_TRUE(sensor.blocking_do_send(std::move(event)).ok());
}

TEST_F(SensorTest, APermanentStageEndingEndsTheSensor) {
  struct Case {
    const char* stage;
    std::string what;
    std::string line;   // logged by the Sensor
    bool stops;
    bool with_error;
  };
  const Case cases[] = {
      {"selector", "error", "Selector error: stage broke", false, false},
      {"aggregator", "error", "Frame aggregator error: stage broke", false, false},
      {"processor", "error", "Splitter error: stage broke", false, false},
      {"selector", "ended", "Selector terminated", true, false},
      {"aggregator", "ended", "Frame aggregator terminated", true, false},
      {"processor", "ended", "Splitter terminated", true, false},
      {"selector", "failed", "Selector terminated with error: stage broke", true, true},
      {"processor", "failed", "Splitter terminated with error: stage broke", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + " " + c.what);
    stop_sensor();
    capture_.clear();
    supervisor_.drain();
    start();
    wait_ready();
    const std::string stage = c.stage;
    if (stage == "selector") report_as<Selector>(sensor_->address, c.what);
    if (stage == "aggregator") report_as<FrameAggregator>(sensor_->address, c.what);
    if (stage == "processor") report_as<Processor>(sensor_->address, c.what);
    if (!c.stops) {
      // Still running: it answers, and the line was written before the answer.
      EXPECT_EQ(ask(command::GetSensorInfo{})->info.serial_number, kSerial);
      EXPECT_EQ(capture_.with_text(c.line).size(), 1u);
      continue;
    }
    auto end = termination();
    EXPECT_EQ(end.has_value(), c.with_error);
    if (end) {
      EXPECT_EQ(report(*end), "stage broke");
    }
    EXPECT_EQ(capture_.with_text(c.line).size(), 1u);
    EXPECT_EQ(capture_.with_text("Sensor 42 is stopped").size(), 1u);
  }
}

calibration::BoxCalibration qfx_calibration() {
  return calibration::BoxCalibration(std::make_unique<calibration::qfx::Calibration>());
}
calibration::BoxCalibration zenth_calibration() {
  auto record = calibration::zenth::ZenthCalibration::default_boxed();
  record->offset = -3;
  record->ghost_threshold = 9;
  record->rx_to_tx_map[1] = 7;
  return calibration::BoxCalibration(std::move(record));
}

TEST_F(SensorTest, ACalibrationCreatesTheStagesOfItsFamily) {
  struct Case {
    const char* name;
    std::uint16_t model;
    bool zenth;
    std::optional<SensorErrorKind> reply;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"qfx for a qfx sensor", 25, false, SensorErrorKind::ImageOrganizorNotSupported, {"calibrator_42"}},
      {"qfx for a Zenth sensor", 34, false, SensorErrorKind::ImageOrganizorNotSupported, {"calibrator_42"}},
      {"Zenth for a Zenth sensor", 34, true, std::nullopt, {"calibrator_42", "image_organizer_42"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_sensor();
    stages_ = std::make_shared<FakeStages>();
    parser_manager_ = FakeParserManager{};
    capture_.clear();
    start(c.model);
    wait_ready();
    auto reply = ask(command::SetCalibration{c.zenth ? zenth_calibration() : qfx_calibration()});
    if (c.reply) {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().kind(), *c.reply);
      EXPECT_EQ(report(reply.error()), "image organizor could only be used by Zenth model");
    } else {
      EXPECT_TRUE(reply.ok());
    }
    std::vector<std::string> labels;
    for (const auto& m : stages_->made()) {
      labels.push_back(m.label);
      EXPECT_EQ(m.handle, kHandle);
      EXPECT_FALSE(m.probe->active);  // no listener yet
    }
    EXPECT_EQ(labels, c.labels);
    // Each stage follows its sensor's information, and only that; no raw
    // batches are wanted yet.
    auto infos = test::arrived(parser_manager_.listen_sensor_info, 2 + labels.size());
    ASSERT_EQ(infos.size(), 2 + labels.size());
    const auto made = stages_->made();
    for (std::size_t k = 0; k < made.size(); ++k) {
      const auto& stage = made[k];
      const auto& listen = infos[2 + k];
      EXPECT_EQ(listen.recipient.index(), stage.address.index());
      for (const auto handle : {kHandle + 1, kHandle}) {
        auto info = std::make_shared<packet::SensorInfo>();
        info->handle = handle;
        ASSERT_TRUE(listen.recipient.blocking_do_send(std::move(info)).ok());
      }
      EXPECT_EQ(stage.address.blocking_send(FakeStage::CountInfos{}).value().blocking_recv().value(), 1);
    }
    EXPECT_TRUE(parser_manager_.listen_raw_points.drain().empty());
    // Only a Zenth calibration gives the parsers its settings, before the calibrator exists.
    auto updates = test::arrived(parser_manager_.update, c.zenth ? 1u : 0u);
    ASSERT_EQ(updates.size(), c.zenth ? 1u : 0u);
    if (c.zenth) {
      const std::string& text = updates[0].text;
      const std::string next = "\n" + std::string(24, ' ');
      EXPECT_TRUE(text.starts_with("[parser]" + next + "[parser.zenth]" + next + "handle = " +
                                   std::to_string(kHandle) + next + "rx_to_tx_map = [0, 7, 0, "))
          << text.substr(0, 200);
      EXPECT_TRUE(text.ends_with("0]" + next + "offset = -3" + next + "ghost_threshold = 9")) << text.substr(text.size() - 200);
      EXPECT_EQ(std::count(text.begin(), text.end(), ','), 2 * 4095);
      EXPECT_LT(capture_.with_text("Set Actor")[0].time, capture_.with_text("Calibrator of sensor 42 is ready")[0].time);
    }
    EXPECT_EQ(capture_.with_text("Calibrator of sensor 42 is ready").size(), 1u);
  }
}

TEST_F(SensorTest, ListenersActivateTheCalibrationStagesAndRawBatchesFlowToThem) {
  start(34);
  wait_ready();
  ASSERT_TRUE(ask(command::SetCalibration{zenth_calibration()}).ok());
  auto made = stages_->made();
  ASSERT_EQ(made.size(), 2u);
  const auto aggregator = id_of("aggregator_42");

  Channel<Image> images;
  EXPECT_TRUE(ask(command::ListenImage{*images.recipient}).ok());
  // Activate is posted without a reply: it is handled a moment later.
  ASSERT_TRUE(eventually([&] { return made[1].probe->active.load(); }));
  EXPECT_FALSE(made[0].probe->active);
  EXPECT_EQ(ids(parser_manager_.listen_raw_points, 1), std::vector<std::uint64_t>{aggregator});

  Channel<packet::SharedPoints> frames;
  EXPECT_TRUE(ask(command::ListenFrames{*frames.recipient}).ok());
  ASSERT_TRUE(eventually([&] { return made[0].probe->active.load(); }));
  auto raw = test::arrived(parser_manager_.listen_raw_points, 1);
  ASSERT_EQ(raw.size(), 1u);
  // Raw frames reach both stages through the aggregator.
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(raw[0].recipient.blocking_do_send(test::raw_batch(kHandle, 1 + i, 2, i < 100 ? 0 : 4)).ok());
  }
  ASSERT_TRUE(eventually([&] { return made[0].probe->raw_frames == 1 && made[1].probe->raw_frames == 1; }));

  // Raw-point listeners get the batches one by one through the selector.
  Channel<packet::SharedRawPoints> raw_listener;
  EXPECT_TRUE(ask(command::ListenRawFrames{*raw_listener.recipient}).ok());
  auto selector_raw = test::arrived(parser_manager_.listen_raw_points, 1);
  ASSERT_EQ(selector_raw.size(), 1u);
  EXPECT_EQ(selector_raw[0].recipient.index(), id_of("selector_42"));
  ASSERT_TRUE(selector_raw[0].recipient.blocking_do_send(test::raw_batch(kHandle, 5, 1)).ok());
  ASSERT_TRUE(selector_raw[0].recipient.blocking_do_send(test::raw_batch(kHandle + 1, 5, 1)).ok());
  ASSERT_TRUE(eventually([&] { return raw_listener.reader->len() == 1; }));
}

TEST_F(SensorTest, ASecondCalibrationReplacesBothStagesUnderTheCurrentSerialNumber) {
  start(34);
  wait_ready();
  ASSERT_TRUE(ask(command::SetCalibration{zenth_calibration()}).ok());
  auto info = std::make_shared<packet::SensorInfo>();
  info->handle = kHandle;
  info->info.serial_number = 77;
  info->info.model = 34;
  ASSERT_TRUE(sensor_->address.blocking_send(packet::SharedSensorInfo(info)).value().blocking_recv().ok());
  ASSERT_TRUE(ask(command::SetCalibration{zenth_calibration()}).ok());
  const auto made = stages_->made();
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made[2].label, "calibrator_77");
  EXPECT_EQ(made[3].label, "image_organizer_77");
  // The old stages were stopped and awaited before their successors existed.
  EXPECT_TRUE(made[0].address.is_closed());
  EXPECT_TRUE(made[1].address.is_closed());
  EXPECT_FALSE(made[2].address.is_closed());
  // Without listeners the aggregator's raw subscription is withdrawn each time.
  EXPECT_EQ(ids(parser_manager_.unlisten_raw_points, 2).size(), 2u);
  // Their ends leave the Sensor running: it still answers.
  EXPECT_EQ(ask(command::GetSensorInfo{}), info);
  ASSERT_TRUE(eventually([&] { return capture_.with_text("Calibrator terminated").size() == 1; }));
  ASSERT_TRUE(eventually([&] { return capture_.with_text("Image organizor terminated").size() == 1; }));

  stop_sensor();
  EXPECT_EQ(termination(), std::nullopt);
  EXPECT_TRUE(made[2].address.is_closed());
  EXPECT_TRUE(made[3].address.is_closed());
}

TEST_F(SensorTest, ReplacingAStageKeepsTheRawSubscriptionWhileListenersRemain) {
  start(34);
  wait_ready();
  Channel<packet::SharedPoints> listener;
  EXPECT_TRUE(ask(command::ListenFrames{*listener.recipient}).ok());
  ASSERT_TRUE(ask(command::SetCalibration{zenth_calibration()}).ok());
  ASSERT_TRUE(ask(command::SetCalibration{zenth_calibration()}).ok());
  EXPECT_TRUE(parser_manager_.unlisten_raw_points.drain().empty());
  // The new calibrator is active at once: the processor has a frame listener.
  const auto made = stages_->made();
  ASSERT_EQ(made.size(), 4u);
  ASSERT_TRUE(eventually([&] { return made[2].probe->active.load(); }));
  EXPECT_FALSE(made[3].probe->active);
  EXPECT_EQ(ids(parser_manager_.listen_raw_points, 2).size(), 2u);
}

TEST_F(SensorTest, ACalibrationStageEndingWithAnErrorEndsTheSensorWithIt) {
  start(34);
  wait_ready();
  ASSERT_TRUE(ask(command::SetCalibration{zenth_calibration()}).ok());
  auto made = stages_->made();
  ASSERT_EQ(made.size(), 2u);
  auto error = SensorError::custom(box_error(MessageError("stage broke")));
  ASSERT_TRUE(made[1].address.blocking_do_send(FakeStage::Fail{error}).ok());
  auto end = termination();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(report(*end), "stage broke");
  EXPECT_EQ(capture_.with_text("Image organizor terminated with error: stage broke").size(), 1u);
  (void)sensor_->handle.wait();
  EXPECT_TRUE(made[0].address.is_closed());
}

TEST_F(SensorTest, AStageThatCannotBeWiredIsStoppedAndWithdrawn) {
  start(25);
  wait_ready();
  // The parser manager goes away after the start: the calibrator's
  // subscription to the sensor information cannot be posted.
  parser_manager_.listen_sensor_info.reader.reset();
  auto reply = ask(command::SetCalibration{qfx_calibration()});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind(), SensorErrorKind::SendMessageError);
  auto made = stages_->made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].address.is_closed());
  EXPECT_TRUE(capture_.with_text("Calibrator of sensor").empty());
  // The Sensor goes on without a calibrator.
  Channel<packet::SharedPoints> listener;
  EXPECT_TRUE(ask(command::ListenFrames{*listener.recipient}).ok());
  EXPECT_TRUE(parser_manager_.listen_raw_points.drain().empty());
}

TEST_F(SensorTest, TheLibrarysOwnStagesAreMade) {
  stages_.reset();
  BasicSensorInfo basic{kHandle, kSerial, {}, {}, 34, sensor_origin::kNotDiscovered};
  {
    auto guard = rt_.enter();
    sensor_.emplace(Sensor::create("sensor_42", *supervisor_.recipient, [&](auto&) -> Result<Sensor, SensorError> {
                      return Sensor(basic, nullptr, parser_manager_.link());
                    }).value());
  }
  wait_ready();
  // Without a factory of its own the Sensor makes the library's stages.
  EXPECT_TRUE(ask(command::SetCalibration{zenth_calibration()}).ok());
  EXPECT_EQ(capture_.with_text("Image organizor of sensor 42 is ready").size(), 1u);
  EXPECT_EQ(ask(command::GetSensorInfo{})->info.serial_number, kSerial);
}

// The sensor manager gives every sensor one link behind a shared lane. A
// sensor that asks for an ordered link must stay on that lane, so that all
// sensors' commands reach the parser manager as one poster, each in the order
// posted.
TEST(ParserManagerLinkTest, AnOrderedLinkStaysOnItsLane) {
  Runtime rt{Runtime::Options{"link-test", 2}};
  auto guard = rt.enter();
  FakeParserManager parser_manager;
  // The parser manager's line is full: whatever a lane forwards waits there.
  Channel<packet::SharedSensorInfo> filler;
  std::size_t queued = 0;
  while (parser_manager.listen_sensor_info.recipient->try_do_send(pm::ListenSensorInfo{*filler.recipient}).ok()) {
    ++queued;
  }
  const auto shared = parser_manager.link().ordered();
  const auto one_sensor = shared.ordered();
  const auto another = shared.ordered();
  // The shared lane's forwarder takes x and is held at the full line.
  const std::size_t room = shared.listen_sensor_info.capacity();
  Channel<packet::SharedSensorInfo> x, a1, a2, b1;
  ASSERT_TRUE(shared.listen_sensor_info.try_do_send(pm::ListenSensorInfo{*x.recipient}).ok());
  ASSERT_TRUE(eventually([&] { return shared.listen_sensor_info.capacity() == room; }));
  // A sensor's post waits in the shared lane itself, not in a lane of its own.
  ASSERT_TRUE(one_sensor.listen_sensor_info.try_do_send(pm::ListenSensorInfo{*a1.recipient}).ok());
  EXPECT_EQ(shared.listen_sensor_info.capacity(), room - 1);
  EXPECT_EQ(one_sensor.listen_sensor_info.capacity(), room - 1);
  ASSERT_TRUE(one_sensor.listen_sensor_info.try_do_send(pm::ListenSensorInfo{*a2.recipient}).ok());
  ASSERT_TRUE(another.listen_sensor_info.try_do_send(pm::ListenSensorInfo{*b1.recipient}).ok());
  const auto got = test::arrived(parser_manager.listen_sensor_info, queued + 4);
  ASSERT_EQ(got.size(), queued + 4);
  std::vector<std::uint64_t> order;
  for (std::size_t i = queued; i < got.size(); ++i) order.push_back(got[i].recipient.index());
  EXPECT_EQ(order, (std::vector<std::uint64_t>{x.recipient->index(), a1.recipient->index(), a2.recipient->index(),
                                               b1.recipient->index()}));
}

}  // namespace sensor_test
}  // namespace orvane::sensor
