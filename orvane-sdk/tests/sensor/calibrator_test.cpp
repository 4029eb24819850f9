// The calibrator: quantisation of calibrated points, per-model scaling and
// temperatures, and the actor with its jobs: idle until activated, frames
// delivered in acceptance order whatever order their jobs finish in, failed
// and empty jobs that do not hold back later frames, and the permit bound.
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "fixtures.hpp"
#include "orvane/calibration/zenth/zenth_calibration.hpp"
#include "orvane/logging/capture.hpp"
#include "orvane/runtime/runtime.hpp"
#include "sensor/calibrator.hpp"
#include "stage_test_support.hpp"

namespace orvane::sensor {
namespace {

using calibration::BoxCalibration;
using calibration::CalPoint;
using namespace test;

// The test that counts log lines rebuilds the actor's label from this number, so it has to be the
// one `start` gives the calibrator.
constexpr std::uint32_t kSerial = 7;

// Enough for the actor tests that look at which frames arrive and in what order, where the
// coordinates do not matter.
BoxCalibration zero_zenth() { return BoxCalibration(calibration::zenth::ZenthCalibration::default_boxed()); }
BoxCalibration qfx_fixture() {
  return BoxCalibration(calibration::testing::qfx_from_text(calibration::testing::qfx_fixture()));
}

// Fields without a parameter keep their value-initialised state, so a test sets only the
// reflectivity, flags or channel it checks.
CalPoint cal_point(float x, float y, float z, float ox = 0, float oy = 0, float oz = 0) {
  CalPoint p{};
  p.x = x;
  p.y = y;
  p.z = z;
  p.origin_x = ox;
  p.origin_y = oy;
  p.origin_z = oz;
  return p;
}

// A coordinate is scaled by 65536, rounded, held to the 32-bit range and cleared to a multiple of
// 64. The freed low bits carry two 9-bit residuals, 256 standing for a residual of 0. The
// horizontal one has its upper six bits in x and its lower three in bits 3 to 5 of y; the vertical
// one has its lower three in bits 0 to 2 of y and its upper six in z. A vertical 257, binary 100
// 000 001, therefore shows as 32 in z and 1 in y.
TEST(CalibratorQuantisation, CoordinatesAndResidualBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    CalPoint in;
    std::int32_t x, y, z;
  };
  // Worked row: 100.4 units round to 100, which clears to 64; the 36.4 units left over times
  // 1536/65536 give 0.85, too little to move the residual off 256, hence `64 | 32`. Where y equals
  // the origin's y the horizontal residual is 0/0 and is stored as 0, so x lacks its usual 32. An
  // x above the range drives the horizontal residual to 511, which fills the low six bits of x and
  // adds 56 to y.
  const Case cases[] = {
      // Straight ahead: both residuals 0 quantise to 256 (bit pattern 100 000 000).
      {"one metre forward", cal_point(0, 1, 0), 32, 65536, 32},
      {"minus one metre across", cal_point(-1, 1, 0), -65536 | 32, 65536, 32},
      {"100.4 units become 64", cal_point(0, 1, static_cast<float>(100.4 / 65536)), 32, 65536, 64 | 32},
      // y at the origin's y: z above the origin gives vz 511, at the origin 0.
      {"vertical residual infinite", cal_point(0, 1, 0.5F, 0, 1, 0), 0, 65536 | 7, 32768 | 63},
      {"vertical residual not a number", cal_point(0, 1, 0.5F, 0, 1, 0.5F), 0, 65536, 32768},
      {"x above the 32-bit range", cal_point(1e6F, 1, 0), std::numeric_limits<std::int32_t>::max(), 65536 | 56, 32},
      {"x below the 32-bit range", cal_point(-1e6F, 1, 0), std::numeric_limits<std::int32_t>::min(), 65536, 32},
      {"x not a number", cal_point(nan, 1, 0), 0, 65536, 32},
      // -0.6 units round to -1, which clears to -64; the vertical residual
      // 63.4 units takes the fine factor 1536: vz = 257.
      {"minus 0.6 units", cal_point(0, 1, static_cast<float>(-0.6 / 65536)), 32, 65536 | 1, -64 | 32},
      // Halfway units round away from zero before the low bits are cleared:
      // 63.5 reaches 64, -0.5 and -64.5 fall to -1 and -65 (-64 and -128).
      // The vertical residuals (-0.5, 63.5, 63.5 units) give vz = 255, 257, 257.
      {"63.5 units become 64", cal_point(0, 1, static_cast<float>(63.5 / 65536)), 32, 65536 | 7, 64 | 31},
      {"just below 63.5 units", cal_point(0, 1, std::nextafter(static_cast<float>(63.5 / 65536), 0.0F)), 32,
       65536 | 1, 32},
      {"minus 0.5 units", cal_point(0, 1, static_cast<float>(-0.5 / 65536)), 32, 65536 | 1, -64 | 32},
      {"minus 64.5 units", cal_point(0, 1, static_cast<float>(-64.5 / 65536)), 32, 65536 | 1, -128 | 32},
      // |Z / Y| of exactly 1 still takes the fine factor: residual -0.001 gives vz = 254.
      {"vertical slope exactly 1", cal_point(0, 1, 1, 0, 0, 0.001F), 32, 65536 | 6, 65536 | 31},
  };
  for (const auto& c : cases) {
    const packet::Point p = quantise_point(c.in, 0);
    EXPECT_EQ(p.x, c.x) << c.name;
    EXPECT_EQ(p.y, c.y) << c.name;
    EXPECT_EQ(p.z, c.z) << c.name;
  }
}

// Reflectivity is multiplied by 100, rounded and clamped to 16 bits: 0.125 gives 12.5 and so 13,
// 700 gives 70000 and stops at 65535, and a negative value or NaN ends at 0.
TEST(CalibratorQuantisation, ReflectivityAndCopiedFields) {
  struct Case {
    float reflectivity;
    std::uint16_t expected;
  };
  for (const Case c : {Case{1.234F, 123}, Case{-0.5F, 0}, Case{700.0F, 65535}, Case{0.125F, 13},
                       Case{std::numeric_limits<float>::quiet_NaN(), 0}}) {
    CalPoint in = cal_point(0, 1, 0);
    in.reflectivity = c.reflectivity;
    EXPECT_EQ(quantise_point(in, 0).reflectivity, c.expected) << c.reflectivity;
  }
  // The time delta comes in as the second argument of `quantise_point`, while flags and channel
  // are carried over from the calibrated point.
  CalPoint in = cal_point(0, 1, 0);
  in.flags = 0x24;
  in.channel = 77;
  const packet::Point p = quantise_point(in, 123);
  EXPECT_EQ(p.relative_timestamp, 123);
  EXPECT_EQ(p.flags, 0x24);
  EXPECT_EQ(p.channel_id, 77);
}

TEST(CalibratorInputs, RawScaleByModel) {
  struct Case {
    std::uint16_t model;
    calibration::RawScale scale;
  };
  // Exact comparison works here because float holds each of these factors without rounding.
  const Case cases[] = {
      {33, {1, 1, 1, 1}},        {34, {1, 1, 1, 1}},        {36, {1, 1, 1, 1}},     {37, {1, 1, 1, 1}},
      {30, {0.5F, 0.5F, 2.5F, 0.125F}}, {31, {1, 1, 2.5F, 0.25F}}, {22, {1, 1, 2.5F, 0.125F}},
      {0, {1, 1, 2.5F, 0.125F}},
  };
  for (const auto& c : cases) {
    const auto s = raw_scale_for_model(c.model);
    EXPECT_EQ(s.first, c.scale.first) << c.model;
    EXPECT_EQ(s.second, c.scale.second) << c.model;
    EXPECT_EQ(s.range, c.scale.range) << c.model;
    EXPECT_EQ(s.intensity, c.scale.intensity) << c.model;
  }
  // A recognised model comes back unchanged, while 23 becomes 0, the number whose scale the last
  // row of the table pins.
  EXPECT_EQ(known_model(34), 34);
  EXPECT_EQ(known_model(23), 0);
}

TEST(CalibratorInputs, AnUnknownTemperatureZeroesThemAll) {
  // The raw 29815 has to read as 25.0, which is 298.15 less 273.15; the tolerance leaves room for
  // floating-point rounding.
  const auto known = calibrator_temperatures(*sensor_info(kHandle, 35, 3, 29815));
  ASSERT_EQ(known.size(), 3u);
  for (double t : known) EXPECT_NEAR(t, 25.0, 1e-9);
  // A raw 0 has to give exact zeros, not -273.15, and the list keeps one entry for each of the
  // three channels.
  EXPECT_EQ(calibrator_temperatures(*sensor_info(kHandle, 35, 3, 0)), (std::vector<double>{0.0, 0.0, 0.0}));
}

// Only the channel varies, because it selects the temperature entry. The time delta 17 is repeated
// where the expected point is quantised, so the two must change together.
packet::RawPoint qfx_raw(std::uint16_t channel) {
  packet::RawPoint p;
  p.raw_x = 1200;
  p.raw_z = -800;
  p.range = 4000;
  p.intensity = 900;
  p.relative_timestamp = 17;
  p.channel_id = channel;
  p.tx_value = 3;
  return p;
}

TEST(CalibratorInputs, PartsKeepTheirIdentityAndTakeTheirChannelsTemperature) {
  const BoxCalibration cal = qfx_fixture();
  const auto part = raw_part(42, 2, kHandle, qfx_raw(1));
  // Builds the expected point step by step, from raw point through scaling and calibration to
  // quantisation, with the temperature given directly. `calibrate_part` has to reach the same
  // result after looking the temperature up itself.
  const auto expected_with = [&](float temperature) {
    // The bit cast compiles only while both raw point types are trivially copyable and equal in
    // size; their fields must also stay in the same places for the values to mean the same.
    const auto in = calibration::to_cal_raw_point(std::bit_cast<calibration::RawPoint>(part->points[0]), temperature,
                                                  raw_scale_for_model(35));
    CalPoint out{};
    cal.calibrate(in, out);
    return quantise_point(out, 17);
  };
  const auto same = [](const packet::Point& a, const packet::Point& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.reflectivity == b.reflectivity && a.flags == b.flags &&
           a.channel_id == b.channel_id && a.relative_timestamp == b.relative_timestamp;
  };
  // The temperature must matter for this point, or the cases below prove nothing.
  ASSERT_FALSE(same(expected_with(25.0F), expected_with(0.0F)));

  struct Case {
    const char* name;
    std::vector<double> temperatures;
    float used;
  };
  // The points are on channel 1, so {0.0, 25.0} supplies 25.0. The list {25.0} ends before index 1
  // and must yield 0.0, not fall back to its first entry.
  const Case cases[] = {
      {"entry of the channel", {0.0, 25.0}, 25.0F},
      {"no entry for the channel", {25.0}, 0.0F},
      {"no temperatures", {}, 0.0F},
  };
  for (const auto& c : cases) {
    const auto out = calibrate_part(cal, c.temperatures, 35, *part);
    EXPECT_EQ(out->handle, part->handle) << c.name;
    EXPECT_EQ(out->timestamp, part->timestamp) << c.name;
    EXPECT_EQ(out->receive_time, part->receive_time) << c.name;
    EXPECT_EQ(out->sequence_id, 42u) << c.name;
    ASSERT_EQ(out->points.size(), 2u) << c.name;
    for (const auto& p : out->points) EXPECT_TRUE(same(p, expected_with(c.used))) << c.name;
  }
}

// All three turns are taken on this thread before any is used, which fixes their order as 1, 2, 3
// however the two helper threads are scheduled.
TEST(JobLine, AGivenUpTurnStillWaitsForItsPredecessorAndFreesItsSuccessor) {
  JobLine line(3);
  JobTurn first = line.next({});
  JobTurn second = line.next({});
  JobTurn third = line.next({});
  std::mutex mu;
  std::vector<int> delivered;
  bool second_saw_first = false;
  // The third turn may start delivering first and then has to block until the second has given
  // way; the mutex only protects the list, it does not impose the order.
  std::thread last([&] { third.deliver([&] { std::lock_guard lock(mu); delivered.push_back(3); }); });
  std::thread failed([&] {
    second.abandon();  // as a job that threw does
    // Looks at the list straight after `abandon` returns: if that call came back before the first
    // delivery, the list could still be empty here.
    std::lock_guard lock(mu);
    second_saw_first = !delivered.empty() && delivered.front() == 1;
  });
  first.deliver([&] { std::lock_guard lock(mu); delivered.push_back(1); });
  failed.join();
  last.join();
  EXPECT_EQ(delivered, (std::vector<int>{1, 3}));
  EXPECT_TRUE(second_saw_first) << "the given-up turn did not wait for its predecessor";
  // A turn that is dropped unused gives way as well.
  { JobTurn unused = line.next({}); }
  bool ran = false;
  // Delivery waits for the turn before it, so this call would hang if dropping `unused` did not
  // give way.
  line.next({}).deliver([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(JobLine, AtLeastOnePermit) {
  // A request for zero permits is raised to one, since with none no job could ever start.
  EXPECT_EQ(JobLine(0).permits(), 1u);
  EXPECT_GE(StageOptions{}.permits, 1u);
  EXPECT_EQ(StageOptions{}.permits, available_processors());
}

class CalibratorActorTest : public ::testing::Test {
 protected:
  // Spawns the calibrator with the test's own channel as its receiver. With `activate` set it also
  // waits for the answer to `Activate`, so frames fed afterwards are not dropped as inactive ones
  // are.
  Spawned<Calibrator> start(StageOptions options, BoxCalibration cal = zero_zenth(),
                            packet::SharedSensorInfo info = nullptr, bool activate = true) {
    auto guard = rt_.enter();
    // The factory moves `cal` out, so it can run only once per call of `start`.
    auto spawned = Calibrator::create(Calibrator::label_for(kSerial), std::nullopt, [&](auto&) {
                     return Result<Calibrator, Calibrator::Error>(Calibrator(kHandle, kSerial, std::move(cal),
                                                                        *processor_.recipient, info, options));
                   }).value();
    if (activate) {
      EXPECT_TRUE(spawned.address.blocking_send(Activate{}).value().blocking_recv().ok());
    }
    return spawned;
  }
  // Returns after the actor has ended; tests then drain the processor channel to catch frames that
  // should not have come. `HasFailure` also counts non-fatal failures, so an earlier failed
  // expectation is enough to switch to the abort.
  void stop(Spawned<Calibrator>& s) {
    // A stalled calibrator waits for a permit and would never take the Signal.
    if (HasFailure()) s.handle.abort();
    (void)s.address.blocking_do_send(Signal::Terminate);
    (void)s.handle.wait();
  }
  /// Posts a frame; the mailbox keeps the order of everything posted.
  static void feed(const Spawned<Calibrator>& s, RawFrame frame) {
    // A fatal assertion in this helper leaves only the helper, and the calling test goes on.
    ASSERT_TRUE(s.address.blocking_do_send(std::move(frame)).ok());
  }
  // Every part gets the same number as its sequence id, and `ids` reads that number back from the
  // delivered frame.
  static RawFrame frame_of(std::uint32_t id, std::size_t parts = 1, std::size_t points = 4) {
    std::vector<packet::SharedRawPoints> list;
    for (std::size_t i = 0; i < parts; ++i) list.push_back(raw_part(id, points));
    return raw_frame(std::move(list));
  }
  // Reads the first part of each frame, so it needs frames that have at least one.
  static std::vector<std::uint32_t> ids(const std::vector<Frame>& frames) {
    std::vector<std::uint32_t> out;
    for (const auto& f : frames) out.push_back(f->parts.front()->sequence_id);
    return out;
  }

  Runtime rt_{Runtime::Options{"cal-test", 2}};
  // Has room for more frames than any test here delivers, at most twelve at a time, so a full
  // channel does not hold up delivery.
  Channel<Frame> processor_{64};
};

TEST_F(CalibratorActorTest, DropsFramesUntilActivated) {
  // Default options, and the last argument leaves the calibrator idle so that frame 1 meets it
  // before `Activate` does.
  auto cal = start({}, zero_zenth(), nullptr, false);
  feed(cal, frame_of(1));
  ASSERT_TRUE(cal.address.blocking_send(Activate{}).value().blocking_recv().ok());
  feed(cal, frame_of(2));
  // Had frame 1 been calibrated, its job would have delivered before frame 2's.
  EXPECT_EQ(ids(processor_.take(1)), (std::vector<std::uint32_t>{2}));
  stop(cal);
  EXPECT_TRUE(processor_.drain().empty());
}

// Forces the jobs to finish as 3, 1, 2 by holding jobs 1 and 2 while 3 runs through, then letting
// 1 and finally 2 go. The frames must still arrive as 1, 2, 3.
TEST_F(CalibratorActorTest, FramesLeaveInAcceptanceOrderWhateverOrderTheirJobsFinish) {
  Notify release_a, release_b, a_done, c_done;
  Finished finished;
  std::atomic<int> on_worker{0};
  StageOptions options;
  // With fewer than three permits job 3 could not start while 1 and 2 are held, and
  // `c_done.wait()` would never return.
  options.permits = 3;
  options.probe = [&](const std::vector<packet::SharedRawPoints>& parts) {
    // The probe blocks its thread; on a runtime worker that would hold up the actors, so the count
    // has to stay 0.
    if (Runtime::current_thread_drives_runtime()) ++on_worker;
    const std::uint32_t id = parts.front()->sequence_id;
    if (id == 1) release_a.wait();
    if (id == 2) release_b.wait();
    // Recorded before the notifications below, so the test thread releases the next job only after
    // this one is in the list.
    finished.add(id);
    if (id == 1) a_done.notify();
    if (id == 3) c_done.notify();
  };
  auto cal = start(options);
  for (std::uint32_t id : {1u, 2u, 3u}) feed(cal, frame_of(id, 3));
  c_done.wait();
  release_a.notify();
  a_done.wait();
  release_b.notify();
  const auto frames = processor_.take(3);
  EXPECT_EQ(finished.ids(), (std::vector<std::uint32_t>{3, 1, 2}));
  EXPECT_EQ(ids(frames), (std::vector<std::uint32_t>{1, 2, 3}));
  for (const auto& f : frames) {
    ASSERT_EQ(f->parts.size(), 3u);
    // The zero calibration puts every point at the origin and marks it invalid.
    for (const auto& part : f->parts) {
      ASSERT_EQ(part->points.size(), 4u);
      EXPECT_EQ(part->points[0].flags & 0x20, 0x20);
    }
  }
  EXPECT_EQ(on_worker.load(), 0) << "jobs ran on runtime worker threads";
  stop(cal);
}

TEST_F(CalibratorActorTest, FailedAndEmptyJobsDoNotHoldBackLaterFrames) {
  struct Case {
    const char* name;
    std::vector<RawFrame> frames;
    std::uint32_t throwing;  // the frame whose job throws; 0 for none
    std::vector<std::uint32_t> delivered;
  };
  // In the last row both a frame without parts and a frame whose two parts have no points produce
  // no output. No frame is numbered 0, so that row never throws.
  const Case cases[] = {
      {"a job throws", {frame_of(1), frame_of(2), frame_of(3), frame_of(4)}, 2, {1, 3, 4}},
      {"the first job throws", {frame_of(1), frame_of(2)}, 1, {2}},
      {"no parts and no points", {frame_of(1), raw_frame({}), frame_of(2, 2, 0), frame_of(3)}, 0, {1, 3}},
  };
  for (const auto& c : cases) {
    StageOptions options;
    options.permits = 1;  // a permit that is not given back stalls the next frame
    const std::uint32_t throwing = c.throwing;
    options.probe = [throwing](const std::vector<packet::SharedRawPoints>& parts) {
      // The emptiness check comes first because `front()` on a frame without parts would be
      // undefined.
      if (!parts.empty() && parts.front()->sequence_id == throwing) throw std::runtime_error("injected failure");
    };
    auto cal = start(options);
    for (const auto& f : c.frames) feed(cal, f);
    EXPECT_EQ(ids(processor_.take(c.delivered.size())), c.delivered) << c.name;
    stop(cal);
    // The channel is shared by all rows, so a surplus frame has to be found here before it is
    // counted in the next row.
    EXPECT_TRUE(processor_.drain().empty()) << c.name;
  }
}

// With two permits, frames 1 and 2 hold the jobs, 3 waits in the handler, 4 to 11 fill the eight
// mailbox places and 12 is refused. After the release exactly 1 to 11 come out, in order.
TEST_F(CalibratorActorTest, JobsInFlightNeverExceedThePermits) {
  for (std::size_t permits : {1u, 2u, 3u}) {
    Notify release;
    std::atomic<std::size_t> entered{0};
    StageOptions options;
    options.permits = permits;
    options.probe = [&](const std::vector<packet::SharedRawPoints>&) {
      ++entered;
      // One `notify` has to let every job through, including those that reach this wait after it.
      release.wait();
    };
    auto cal = start(options);
    const auto n = static_cast<std::uint32_t>(permits);
    for (std::uint32_t id = 1; id <= n; ++id) ASSERT_TRUE(cal.address.blocking_do_send(frame_of(id)).ok());
    // Waits until every permit is in use; only then does the next frame have to stop in the
    // handler.
    ASSERT_TRUE(orvane::test::eventually([&] { return entered.load() == permits; }));
    // One frame waits in the handler for a permit, eight fill the mailbox: the
    // last of these posts returns only once that frame has been taken out.
    for (std::uint32_t id = n + 1; id <= n + 9; ++id) ASSERT_TRUE(cal.address.blocking_do_send(frame_of(id)).ok());
    EXPECT_FALSE(cal.address.try_do_send(frame_of(n + 10)).ok()) << permits << " permits";
    EXPECT_EQ(entered.load(), permits);
    release.notify();
    std::vector<std::uint32_t> expected;
    for (std::uint32_t id = 1; id <= n + 9; ++id) expected.push_back(id);
    EXPECT_EQ(ids(processor_.take(expected.size())), expected) << permits << " permits";
    stop(cal);
  }
}

TEST_F(CalibratorActorTest, TemperaturesFollowTheSensorsOwnInformationOnly) {
  log::CaptureSink capture;
  // The calibrator's lines at every level must be captured, or a message about the other sensor's
  // information could go unseen.
  log::set_filter("trace");
  const BoxCalibration reference = qfx_fixture();
  auto cal = start({}, qfx_fixture(), sensor_info(kHandle, 35, 4, 29815));
  const auto part = raw_part(9, 2, kHandle, qfx_raw(1));
  const auto lines = [&] {
    std::size_t n = 0;
    for (const auto& r : capture.records()) n += log::field_str(r, "Actor", "label") == Calibrator::label_for(kSerial);
    return n;
  };

  const std::size_t before = lines();
  // The other sensor's information carries a raw temperature of 0, so if it were accepted the next
  // frame would come out cold. Waiting for the answer ensures it was handled before that frame.
  ASSERT_TRUE(cal.address.blocking_send(sensor_info(kOtherHandle, 35, 4, 0)).value().blocking_recv().ok());
  EXPECT_EQ(lines(), before) << "information of another sensor was logged";
  feed(cal, raw_frame({part}));
  const auto warm = processor_.take(1);

  // The same part is fed again after this, so a difference between the two results can come only
  // from the changed temperatures.
  ASSERT_TRUE(cal.address.blocking_send(sensor_info(kHandle, 35, 4, 0)).value().blocking_recv().ok());
  feed(cal, raw_frame({part}));
  const auto cold = processor_.take(1);
  stop(cal);
  // Put back before the assertions below, which may leave the test early.
  log::set_filter("info");

  ASSERT_EQ(warm.size(), 1u);
  ASSERT_EQ(cold.size(), 1u);
  // Recomputes the part with a separate calibration, since the one given to `start` was moved into
  // the actor.
  const auto expect_points = [&](const Frame& f, const std::vector<double>& temperatures) {
    const auto expected = calibrate_part(reference, temperatures, 35, *part);
    ASSERT_EQ(f->parts.size(), 1u);
    ASSERT_EQ(f->parts[0]->points.size(), expected->points.size());
    for (std::size_t i = 0; i < expected->points.size(); ++i) {
      const packet::Point& got = f->parts[0]->points[i];
      const packet::Point& want = expected->points[i];
      EXPECT_EQ(std::tie(got.x, got.y, got.z, got.reflectivity, got.flags),
                std::tie(want.x, want.y, want.z, want.reflectivity, want.flags));
    }
  };
  expect_points(warm[0], calibrator_temperatures(*sensor_info(kHandle, 35, 4, 29815)));
  expect_points(cold[0], {0.0, 0.0, 0.0, 0.0});
}

}  // namespace
}  // namespace orvane::sensor
