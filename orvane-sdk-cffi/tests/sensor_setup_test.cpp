// Calibrating a newly found sensor: its information is asked, its file is
// looked up and the calibration is posted to it.
#include "setup/sensor_setup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "orvane/runtime/runtime.hpp"

namespace orvane::cffi {
namespace {

namespace fs = std::filesystem;

// Short handles are padded with zeros: 0xABCDEF has six digits and gets ten zeros in front, while
// the largest value fills all sixteen.
TEST(SensorSetup, HandleIsWrittenWithSixteenUpperCaseDigits) {
  EXPECT_EQ(handle_hex(1), "0x0000000000000001");
  EXPECT_EQ(handle_hex(0xABCDEF), "0x0000000000ABCDEF");
  EXPECT_EQ(handle_hex(~std::uint64_t{0}), "0xFFFFFFFFFFFFFFFF");
}

/// Stands in for a sensor's actor: answers with a fixed information record and
/// passes on the family of every calibration it is given.
class FakeSensor : public Actor<FakeSensor> {
 public:
  using Error = MessageError;
  FakeSensor(packet::SharedSensorInfo info, BoundedChannel<calibration::CalibrationFamily>::Sender given)
      : info_(std::move(info)), given_(std::move(given)) {}
  packet::SharedSensorInfo handle(sensor::command::GetSensorInfo) { return info_; }
  // The result of try_send is dropped, so a full or closed channel neither blocks the actor nor
  // turns its reply into an error.
  Result<void, sensor::SensorError> handle(sensor::command::SetCalibration m) {
    (void)given_.try_send(m.calibration.family());
    return {};
  }

 private:
  packet::SharedSensorInfo info_;
  BoundedChannel<calibration::CalibrationFamily>::Sender given_;
};

class SensorSetupTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so it needs the string's writable buffer. The same
  // folder serves as the user's folder and as the library's, which keeps the lookup within files
  // the test made itself.
  SensorSetupTest() {
    std::string pattern = (fs::temp_directory_path() / "orvane-setup-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    places_.user = platform::UserDirs{dir_, std::nullopt};
    places_.library_file = dir_ / "libvelorin.so";
    std::ofstream(*places_.library_file).put('\n');
  }
  ~SensorSetupTest() override { fs::remove_all(dir_); }

  // The serial number and the model steer the file lookup, so each test picks them to match the
  // files it wrote.
  void start(std::uint32_t serial, std::uint16_t model) {
    auto info = std::make_shared<packet::SensorInfo>();
    info->info.serial_number = serial;
    info->info.model = model;
    auto [tx, rx] = BoundedChannel<calibration::CalibrationFamily>::create(4);
    given_ = std::move(rx);
    auto guard = runtime_.enter();
    sensor_.emplace(FakeSensor::run(FakeSensor(info, std::move(tx)), "sensor").value());
  }
  // Runs the coroutine to its end on the test's thread; start() must have been called, as the
  // sensor's address is read here.
  Result<void, BoxedError> calibrate() { return runtime_.block_on(calibrate_sensor(sensor_->address, places_)); }

  Runtime runtime_{Runtime::Options{"setup-test", 1}};
  fs::path dir_;
  CalibrationPlaces places_;
  std::optional<Spawned<FakeSensor>> sensor_;
  BoundedChannel<calibration::CalibrationFamily>::Receiver given_;
};

TEST_F(SensorSetupTest, FoundCalibrationIsPostedToTheSensor) {
  std::ofstream(dir_ / "calibration_kelmo_zenth.bin").put('\0');
  // Grows the one-byte file to the exact record size; the added bytes are zeros. resize_file needs
  // an existing file, hence the write before it.
  fs::resize_file(dir_ / "calibration_kelmo_zenth.bin", calibration::zenth::RECORD_SIZE);
  start(7, 36);
  auto done = calibrate();
  // Must stop the test on failure, because the receive below would otherwise wait for a
  // calibration that was not posted.
  ASSERT_TRUE(done.ok()) << report(done.error());
  EXPECT_EQ(given_.blocking_recv(), calibration::CalibrationFamily::Zenth);
}

// A file that is found but broken gives its own error and is not treated as missing. The second
// attempt uses the same sensor and looks the file up again, so removing it changes the error.
TEST_F(SensorSetupTest, FailuresLeaveTheSensorUncalibrated) {
  {
    std::ofstream(dir_ / "calibration_7.json") << "{\"broken\": ";
  }
  start(7, 30);
  auto broken = calibrate();
  ASSERT_FALSE(broken.ok());
  // Compares the beginning only, since details of the parse error may follow.
  EXPECT_EQ(report(broken.error()).rfind("could not deserialize calibration from json string", 0), 0u)
      << report(broken.error());
  fs::remove(dir_ / "calibration_7.json");
  auto missing = calibrate();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(report(missing.error()), "calibration file not found");
  // try_recv returns at once, and finds nothing from either attempt.
  EXPECT_FALSE(given_.try_recv());
}

TEST_F(SensorSetupTest, SensorThatHasEndedGivesChannelClosed) {
  start(7, 30);
  ASSERT_TRUE(sensor_->address.blocking_do_send(Signal::Terminate).ok());
  // Without this wait the request could still reach the actor before it handles the termination.
  ASSERT_TRUE(sensor_->handle.wait().ok());
  auto gone = calibrate();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(report(gone.error()), "channel closed");
}

}  // namespace
}  // namespace orvane::cffi
