// A Sensor with the library's own calibration stages: a calibration creates the
// stages of its family under the sensor's serial number, subscribes them to the
// sensor information, and the sensor's raw frames then come out calibrated to
// frame listeners and as images to image listeners; a new calibration stops
// the stages it replaces.
#include <algorithm>
#include <tuple>

#include "fake_parser_manager.hpp"
#include "fixtures.hpp"
#include "orvane/logging/capture.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/sensor/sensor.hpp"
#include "sensor/calibrator.hpp"
#include "sensor/image_organizer.hpp"
#include "stage_test_support.hpp"

namespace orvane::sensor {
namespace {

using namespace test;
namespace pm = parser_manager::command;
using orvane::test::FakeParserManager;

constexpr std::uint32_t kSerial = 42;
/// The encoder at which the Zenth fixture's channel 0 looks straight ahead.
constexpr std::int32_t kAhead = 131072;

calibration::BoxCalibration qfx() {
  return calibration::BoxCalibration(calibration::testing::qfx_from_text(calibration::testing::qfx_fixture()));
}
calibration::BoxCalibration zenth() {
  return calibration::BoxCalibration(calibration::testing::zenth_from_text(calibration::testing::zenth_fixture()));
}

/// A batch of `count` copies of `p` with the frame parity `parity`.
packet::SharedRawPoints batch(std::uint32_t sequence_id, std::uint16_t parity, packet::RawPoint p, std::size_t count) {
  p.flags = static_cast<std::uint16_t>(p.flags | parity);
  return raw_part(sequence_id, count, kHandle, p);
}

class SensorCalibrationTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_filter("debug"); }
  void TearDown() override {
    if (sensor_ && !sensor_->handle.is_finished()) {
      (void)sensor_->address.blocking_do_send(Signal::Terminate);
      (void)sensor_->handle.wait();
    }
    log::set_filter("info");
  }

  /// A sensor of `model` whose information record reports temperatures.
  void start(std::uint16_t model) {
    auto info = std::make_shared<packet::SensorInfo>(*sensor_info(kHandle, model, 4, 29815));
    info->info.serial_number = kSerial;
    info_ = info;
    BasicSensorInfo basic{kHandle, kSerial, {}, {}, model, sensor_origin::kNotDiscovered};
    auto guard = rt_.enter();
    sensor_.emplace(Sensor::create("sensor_42", *supervisor_.recipient, [&](auto&) -> Result<Sensor, SensorError> {
                      return Sensor(basic, info_, parser_manager_.link());
                    }).value());
    ASSERT_TRUE(orvane::test::eventually([&] { return !capture_.with_text("Sensor 42 is ready").empty(); }));
    (void)orvane::test::arrived(parser_manager_.listen_sensor_info, 2);  // the Sensor's and its selector's
  }
  template <class M>
  auto ask(M m) {
    return sensor_->address.blocking_send(std::move(m)).value().blocking_recv().value();
  }
  /// The ids of the actors created with `label`, oldest first.
  std::vector<std::uint64_t> ids_of(const std::string& label) const {
    std::vector<std::uint64_t> out;
    for (auto& r : capture_.with_text(" created")) {
      if (log::field_str(r, "Actor", "label") == label) out.push_back(log::field_u64(r, "Actor", "id").value_or(~0ull));
    }
    return out;
  }
  std::vector<std::uint64_t> sensor_info_listeners(std::size_t count) {
    std::vector<std::uint64_t> out;
    for (auto& m : orvane::test::arrived(parser_manager_.listen_sensor_info, count)) out.push_back(m.recipient.index());
    return out;
  }
  /// Posts the batches to the aggregator's raw subscription, which must be the only new one.
  void feed(const std::vector<packet::SharedRawPoints>& parts) {
    auto raw = orvane::test::arrived(parser_manager_.listen_raw_points, 1);
    ASSERT_EQ(raw.size(), 1u);
    for (const auto& part : parts) ASSERT_TRUE(raw[0].recipient.blocking_do_send(part).ok());
  }

  log::CaptureSink capture_;
  Runtime rt_{Runtime::Options{"calibration-wiring-test", 2}};
  FakeParserManager parser_manager_;
  Channel<SupervisionEvent<Sensor>> supervisor_{64};
  packet::SharedSensorInfo info_;
  std::optional<Spawned<Sensor>> sensor_;
};

TEST_F(SensorCalibrationTest, ACalibrationCreatesTheStagesOfItsFamilyFollowingTheSensorInformation) {
  struct Case {
    const char* name;
    std::uint16_t model;
    bool zenth;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"qfx", 30, false, {"calibrator_42"}},
      {"Zenth", 34, true, {"calibrator_42", "image_organizer_42"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    capture_.clear();
    start(c.model);
    auto reply = ask(command::SetCalibration{c.zenth ? zenth() : qfx()});
    if (c.zenth) {
      EXPECT_TRUE(reply.ok());
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().kind(), SensorErrorKind::ImageOrganizorNotSupported);
    }
    std::vector<std::uint64_t> stages;
    for (const char* label : {"calibrator_42", "image_organizer_42"}) {
      const auto ids = ids_of(label);
      const bool wanted = std::find(c.labels.begin(), c.labels.end(), label) != c.labels.end();
      ASSERT_EQ(ids.size(), wanted ? 1u : 0u) << label;
      if (wanted) stages.push_back(ids[0]);
    }
    // Each stage gets the sensor information from the parsers.
    EXPECT_EQ(sensor_info_listeners(stages.size()), stages);
    EXPECT_EQ(capture_.with_text("Calibrator of sensor 42 is ready").size(), 1u);
  }
}

TEST_F(SensorCalibrationTest, RawFramesReachFrameListenersCalibratedWithTheSensorsModelAndTemperatures) {
  // Model 30 halves the raw positions, which an unknown model does not.
  start(30);
  ASSERT_FALSE(ask(command::SetCalibration{qfx()}).ok());  // no image organizer for qfx
  Channel<packet::SharedPoints> frames{64};
  ASSERT_TRUE(ask(command::ListenFrames{*frames.recipient}).ok());
  packet::RawPoint p;
  p.raw_x = 1200;
  p.raw_z = -300;
  p.range = 40000;
  p.intensity = 900;
  p.channel_id = 2;
  // 100 batches of one parity form one frame once 128 batches are pending.
  std::vector<packet::SharedRawPoints> parts;
  for (std::uint32_t i = 0; i < 128; ++i) parts.push_back(batch(i, i < 100 ? 0 : 4, p, 2));
  feed(parts);
  const auto got = frames.take(1);
  ASSERT_EQ(got.size(), 1u);
  const auto reference = qfx();
  const auto expected = calibrate_part(reference, calibrator_temperatures(*info_), 30, *parts[0]);
  const auto unscaled = calibrate_part(reference, {}, 0, *parts[0]);
  ASSERT_NE(expected->points[0].x, unscaled->points[0].x);
  ASSERT_EQ(got[0]->handle, kHandle);
  ASSERT_EQ(got[0]->points.size(), 200u);
  const auto& want = expected->points[0];
  const auto as_expected = std::count_if(got[0]->points.begin(), got[0]->points.end(), [&](const auto& point) {
    return std::tie(point.x, point.y, point.z, point.reflectivity, point.flags, point.channel_id) ==
           std::tie(want.x, want.y, want.z, want.reflectivity, want.flags, want.channel_id);
  });
  EXPECT_EQ(as_expected, 200);
}

TEST_F(SensorCalibrationTest, RawFramesOfAZenthSensorReachImageListenersAsImages) {
  start(34);
  ASSERT_TRUE(ask(command::SetCalibration{zenth()}).ok());
  Channel<Image> images{64};
  ASSERT_TRUE(ask(command::ListenImage{*images.recipient}).ok());
  // 21 columns 100 encoder steps apart around straight ahead, then the next parity.
  std::vector<packet::SharedRawPoints> parts;
  for (std::int32_t k = 0; k < 128; ++k) {
    packet::RawPoint p;
    p.raw_x = kAhead + 100 * (k - 10);
    p.range = 10000;
    parts.push_back(batch(static_cast<std::uint32_t>(k), k < 21 ? 0 : 4, p, 4));
  }
  feed(parts);
  const auto got = images.take(1);
  ASSERT_EQ(got.size(), 1u);
  const auto record = calibration::testing::zenth_from_text(calibration::testing::zenth_fixture());
  const std::vector<packet::SharedRawPoints> frame(parts.begin(), parts.begin() + 21);
  const auto expected = organize_frame(*record, info_->temperatures(), 34, {}, frame).image;
  ASSERT_NE(expected, nullptr);
  EXPECT_EQ(got[0]->handle, kHandle);
  EXPECT_EQ(got[0]->timestamp, parts[0]->timestamp);
  EXPECT_TRUE(got[0]->data == expected->data);
}

TEST_F(SensorCalibrationTest, ASecondCalibrationStopsTheStagesItReplaces) {
  start(34);
  ASSERT_TRUE(ask(command::SetCalibration{zenth()}).ok());
  const auto first = sensor_info_listeners(2);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(ask(command::SetCalibration{zenth()}).ok());
  const auto second = sensor_info_listeners(2);
  ASSERT_EQ(second.size(), 2u);
  for (const char* label : {"calibrator_42", "image_organizer_42"}) {
    const auto ids = ids_of(label);
    ASSERT_EQ(ids.size(), 2u) << label;
    // The old stage stopped before its successor existed; the new one runs.
    EXPECT_EQ(capture_.with_text(std::string("Actor ") + label + " stopped").size(), 1u) << label;
  }
  EXPECT_EQ(second, (std::vector<std::uint64_t>{ids_of("calibrator_42")[1], ids_of("image_organizer_42")[1]}));
  EXPECT_NE(first, second);
}

// A qfx calibration for a Zenth sensor has no image organizer to give: the
// one of the Zenth calibration before it goes all the same.
TEST_F(SensorCalibrationTest, AQfxCalibrationRemovesTheImageOrganizerOfAZenthSensor) {
  start(34);
  ASSERT_TRUE(ask(command::SetCalibration{zenth()}).ok());
  ASSERT_EQ(sensor_info_listeners(2).size(), 2u);
  const auto reply = ask(command::SetCalibration{qfx()});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind(), SensorErrorKind::ImageOrganizorNotSupported);
  EXPECT_EQ(capture_.with_text("Actor image_organizer_42 stopped").size(), 1u);
  EXPECT_EQ(ids_of("image_organizer_42").size(), 1u);
  // The qfx calibrator took the old one's place; only it follows the information.
  const auto calibrators = ids_of("calibrator_42");
  ASSERT_EQ(calibrators.size(), 2u);
  EXPECT_EQ(capture_.with_text("Actor calibrator_42 stopped").size(), 1u);
  EXPECT_EQ(sensor_info_listeners(1), (std::vector<std::uint64_t>{calibrators[1]}));
}

}  // namespace
}  // namespace orvane::sensor
