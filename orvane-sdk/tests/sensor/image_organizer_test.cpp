// The image organizer actor: idle until activated, short frames that take no
// place in the line, images in acceptance order whatever order their jobs
// finish in (also around frames its jobs drop or fail), geometry kept from one
// frame for the next, unknown temperatures kept unknown, and other sensors'
// information dropped without a log.
#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <optional>

#include "fixtures.hpp"
#include "orvane/calibration/raw_point.hpp"
#include "orvane/calibration/zenth/calculation.hpp"
#include "orvane/logging/capture.hpp"
#include "orvane/runtime/runtime.hpp"
#include "sensor/image_organizer.hpp"
#include "stage_test_support.hpp"

namespace orvane::sensor {
namespace {

using calibration::zenth::ZenthCalibration;
using namespace test;

constexpr std::uint32_t kSerial = 9;
/// The encoder at which the fixture's channel 0 looks straight ahead.
constexpr std::int32_t kAhead = 131072;

/// A frame of `count` columns `spacing` apart around `centre`, of four copies
/// of `p` each; its first batch carries `id` as sequence id, the others follow.
RawFrame image_frame(std::uint32_t id, int count = 21, std::int32_t spacing = 100, std::int32_t centre = kAhead,
                     packet::RawPoint p = {}) {
  std::vector<packet::SharedRawPoints> parts;
  for (int k = 0; k < count; ++k) {
    auto part = std::make_shared<packet::RawPoints>();
    part->handle = kHandle;
    part->timestamp = 1000 + id;
    part->sequence_id = id * 1000 + static_cast<std::uint32_t>(k);
    p.raw_x = centre + spacing * (k - count / 2);
    p.range = 10000;
    part->points.assign(4, p);
    parts.push_back(std::move(part));
  }
  return raw_frame(std::move(parts));
}

std::uint32_t id_of(const std::vector<packet::SharedRawPoints>& parts) { return parts.front()->sequence_id / 1000; }

class ImageOrganizerTest : public ::testing::Test {
 protected:
  Spawned<ImageOrganizer> start(StageOptions options, bool activate = true, packet::SharedSensorInfo info = nullptr,
                                std::shared_ptr<const ZenthCalibration> cal = nullptr) {
    auto guard = rt_.enter();
    if (!cal) cal = cal_;
    auto spawned = ImageOrganizer::create(ImageOrganizer::label_for(kSerial), std::nullopt, [&](auto&) {
                     return Result<ImageOrganizer, ImageOrganizer::Error>(
                         ImageOrganizer(kHandle, kSerial, cal, *processor_.recipient, info, options));
                   }).value();
    if (activate) {
      EXPECT_TRUE(spawned.address.blocking_send(Activate{}).value().blocking_recv().ok());
    }
    return spawned;
  }
  void stop(Spawned<ImageOrganizer>& s) {
    // A stalled organizer waits for a permit and would never take the Signal.
    if (HasFailure()) s.handle.abort();
    (void)s.address.blocking_do_send(Signal::Terminate);
    (void)s.handle.wait();
  }
  static void feed(const Spawned<ImageOrganizer>& s, RawFrame frame) {
    ASSERT_TRUE(s.address.blocking_do_send(std::move(frame)).ok());
  }
  static std::vector<std::int64_t> stamps(const std::vector<Image>& images) {
    std::vector<std::int64_t> out;
    for (const auto& i : images) out.push_back(i->timestamp - 1000);
    return out;
  }
  static std::int32_t width_of(const Image& image) {
    return static_cast<std::int32_t>(image->data[4] | (image->data[5] << 8));
  }

  Runtime rt_{Runtime::Options{"image-test", 2}};
  std::shared_ptr<const ZenthCalibration> cal_{
      calibration::testing::zenth_from_text(calibration::testing::zenth_fixture())};
  Channel<Image> processor_{64};
};

TEST_F(ImageOrganizerTest, IdleAndShortFramesGetNoJob) {
  Finished jobs;
  StageOptions options;
  options.permits = 1;
  options.probe = [&](const std::vector<packet::SharedRawPoints>& parts) { jobs.add(id_of(parts)); };
  auto organizer = start(options, false);
  feed(organizer, image_frame(1));
  ASSERT_TRUE(organizer.address.blocking_send(Activate{}).value().blocking_recv().ok());
  feed(organizer, image_frame(2, 15));
  feed(organizer, image_frame(3, 16));
  EXPECT_EQ(stamps(processor_.take(1)), (std::vector<std::int64_t>{3}));
  stop(organizer);
  EXPECT_EQ(jobs.ids(), (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(processor_.drain().empty());
}

TEST_F(ImageOrganizerTest, ImagesLeaveInAcceptanceOrderAroundDroppedAndFailedFrames) {
  Notify release_first, last_done;
  Finished finished;
  std::atomic<int> on_worker{0};
  StageOptions options;
  options.permits = 4;
  options.probe = [&](const std::vector<packet::SharedRawPoints>& parts) {
    if (Runtime::current_thread_drives_runtime()) ++on_worker;
    const std::uint32_t id = id_of(parts);
    if (id == 1) release_first.wait();
    finished.add(id);
    if (id == 4) last_done.notify();
    if (id == 3) throw std::runtime_error("injected failure");
  };
  auto organizer = start(options);
  feed(organizer, image_frame(1));
  feed(organizer, image_frame(2, 21, 100, kAhead + 50000));  // nothing straight ahead: dropped by its job
  feed(organizer, image_frame(3));                           // its job throws
  feed(organizer, image_frame(4));
  last_done.wait();
  release_first.notify();
  EXPECT_EQ(stamps(processor_.take(2)), (std::vector<std::int64_t>{1, 4}));
  const auto order = finished.ids();
  ASSERT_EQ(order.size(), 4u);
  const auto at = [&](std::uint32_t id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_LT(at(4), at(1)) << "the last job should have finished before the first";
  EXPECT_EQ(on_worker.load(), 0) << "jobs ran on runtime worker threads";
  // The line is free again: one more frame goes through.
  feed(organizer, image_frame(5));
  EXPECT_EQ(stamps(processor_.take(1)), (std::vector<std::int64_t>{5}));
  stop(organizer);
}

TEST_F(ImageOrganizerTest, GeometryMeasuredOnOneFrameIsKeptForTheNext) {
  log::CaptureSink capture;
  log::set_filter("trace");
  auto organizer = start({});
  feed(organizer, image_frame(1, 21, 100));
  const auto first = processor_.take(1);
  // The job posted its geometry before its image, so it is handled before this frame.
  feed(organizer, image_frame(2, 21, 200));
  const auto second = processor_.take(1);
  stop(organizer);
  log::set_filter("info");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(width_of(first[0]), 2501);
  EXPECT_EQ(width_of(second[0]), 2501);
  EXPECT_EQ(capture.with_text("Encoder spacing changed, expected 100, got 200").size(), 1u);
}

// Unlike the calibrator, the organizer keeps a temperature word of 0 as an
// unknown temperature, whether it comes at creation or later; with the thermal
// correction of model 33 that gives another reflectivity than 0 °C or a stale value.
TEST_F(ImageOrganizerTest, UnknownTemperaturesStayUnknownInThePixels) {
  // A small intensity scale keeps the known temperatures' pixels below saturation.
  std::shared_ptr<const ZenthCalibration> cal = calibration::testing::zenth_from_text(
      calibration::testing::edited(calibration::testing::zenth_fixture(), R"([["/raw_intensity_scale", 0.0001]])"));
  ASSERT_EQ(cal->model, 33);
  ASSERT_EQ(cal->reflectivity_thermal_cor_switch, 1);
  packet::RawPoint point;
  point.range = 10000;
  point.intensity = 20;
  point.tx_value = 3;  // channel 0, straight ahead at kAhead
  const auto hundredths = [&](float temperature) {
    packet::RawPoint centre = point;
    centre.raw_x = kAhead;
    const auto in = calibration::to_cal_raw_point(std::bit_cast<calibration::RawPoint>(centre), temperature);
    return bitmap::pixel_word(0.0, calibration::zenth::raw_to_image_reflectivity(*cal, in), true) & 0x3FF;
  };
  const std::uint32_t unknown = hundredths(std::numeric_limits<float>::quiet_NaN());
  const std::uint32_t zero = hundredths(0.0F);
  const std::uint32_t warm = hundredths(25.0F);
  ASSERT_NE(zero, warm);
  ASSERT_NE(unknown, zero);
  ASSERT_NE(unknown, warm);
  ASSERT_LT(std::max(zero, warm), 1023u);

  constexpr std::uint16_t kNone = 0;
  constexpr std::uint16_t k25 = 29815;  // 298.15 K
  struct Case {
    const char* name;
    std::uint16_t at_creation;
    std::optional<std::uint16_t> later;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"unknown at creation", kNone, std::nullopt, unknown},
      {"unknown in a later record", k25, kNone, unknown},
      {"known at creation", k25, std::nullopt, warm},
      {"known in a later record", kNone, k25, warm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto organizer = start({}, true, sensor_info(kHandle, 33, 4, c.at_creation), cal);
    if (c.later) {
      EXPECT_TRUE(
          organizer.address.blocking_send(sensor_info(kHandle, 33, 4, *c.later)).value().blocking_recv().ok());
    }
    feed(organizer, image_frame(1, 21, 100, kAhead, point));
    const auto images = processor_.take(1);
    stop(organizer);
    ASSERT_EQ(images.size(), 1u);
    // The centre batch sits in the middle of the 2501 columns.
    const auto pixel = bitmap::pixel_at(images[0]->data, 2501, 4, 0, 1250);
    ASSERT_TRUE(pixel.has_value());
    EXPECT_EQ(*pixel & 0x3FF, c.expected);
  }
}

TEST_F(ImageOrganizerTest, OtherSensorsInformationIsDroppedWithoutALog) {
  log::CaptureSink capture;
  log::set_filter("trace");
  auto organizer = start({}, true, sensor_info(kHandle, 33, 4, 29815));
  const auto lines = [&] {
    std::size_t n = 0;
    for (const auto& r : capture.records()) {
      n += log::field_str(r, "Actor", "label") == ImageOrganizer::label_for(kSerial);
    }
    return n;
  };
  const std::size_t before = lines();
  ASSERT_TRUE(organizer.address.blocking_send(sensor_info(kOtherHandle, 33, 4, 0)).value().blocking_recv().ok());
  ASSERT_TRUE(organizer.address.blocking_send(sensor_info(kHandle, 33, 4, 0)).value().blocking_recv().ok());
  EXPECT_EQ(lines(), before);
  stop(organizer);
  log::set_filter("info");
}

}  // namespace
}  // namespace orvane::sensor
