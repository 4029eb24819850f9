/*
 * Tests the binary form of a Zenth record, which is the bytes of the record itself. One test takes
 * the fixture from JSON to a record, to a file and back, and requires identical bytes. The others
 * show that the blob reader checks the size and kind of the file but not the values inside, and
 * that a record of zeros still gives defined results in a calculation.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "orvane/calibration/box_calibration.hpp"
#include "orvane/calibration/zenth/zenth_calibration.hpp"

namespace orvane::calibration::zenth {
namespace {

// Copies the record's bytes into a string that TempFile can write. The length is passed
// explicitly, since the image contains zero bytes that would otherwise end the text early.
std::string image_of(const ZenthCalibration& record) {
  const auto bytes = record.bytes();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(ZenthImage, FileToRecordToImageToRecordKeepsEveryByte) {
  const auto from_file = testing::zenth_from_text(testing::zenth_fixture());
  const testing::TempFile blob(image_of(*from_file));
  EXPECT_EQ(std::filesystem::file_size(blob.path()), RECORD_SIZE);
  auto from_blob = ZenthCalibration::load_blob(blob.path());
  ASSERT_TRUE(from_blob.ok()) << report(from_blob.error());
  // The whole object is compared, so a field lost in either direction shows up without being named
  // here.
  EXPECT_EQ(std::memcmp(from_file.get(), from_blob->get(), RECORD_SIZE), 0);
  EXPECT_EQ(image_of(**from_blob), image_of(*from_file));
}

TEST(ZenthImage, OnlyARegularFileOfTheExactSizeIsTaken) {
  const testing::TempFile short_file(std::string(RECORD_SIZE - 1, '\0'));
  const testing::TempFile long_file(std::string(RECORD_SIZE + 1, '\0'));
  // This file also lends its directory to special_files, so it must live until the loop has
  // finished.
  const testing::TempFile empty_file("");
  std::vector<std::pair<std::string, std::filesystem::path>> cases = {
      {"one byte short", short_file.path()},
      {"one byte long", long_file.path()},
      {"empty", empty_file.path()},
  };
  for (auto& special : testing::special_files(empty_file)) cases.push_back(std::move(special));
  for (const auto& [what, path] : cases) {
    SCOPED_TRACE(what);
    auto loaded = ZenthCalibration::load_blob(path);
    ASSERT_FALSE(loaded.ok());
    // Directories, pipes and devices give the same report as a wrong size, unlike the JSON loader,
    // which says that they are not regular files.
    EXPECT_EQ(report(loaded.error()), "could not load calibration from file: calibration blob size mismatch");
  }
  auto missing = ZenthCalibration::load_blob("/nonexistent/calibration_1.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), CalibrationError::Kind::LoadCalError);
  EXPECT_NE(report(missing.error()).find("os error"), std::string::npos) << report(missing.error());
}

TEST(ZenthImage, ZeroImageIsTheDefaultRecordAndRejectsEveryRay) {
  const std::string zeros(RECORD_SIZE, '\0');
  auto loaded = ZenthCalibration::from_blob(std::as_bytes(std::span(zeros)));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(std::memcmp(loaded->get(), ZenthCalibration::default_boxed().get(), RECORD_SIZE), 0);

  // The box takes over the record, so loaded no longer holds it after this line.
  const BoxCalibration box(std::move(*loaded));
  CalRawPoint raw;
  raw.encoder_a = 1000;
  raw.encoder_b = -20;
  raw.range = 5000;
  raw.intensity = 30;
  raw.flags = 0x8004;
  // The zero record has a channel count of 0, so this channel lies outside it.
  raw.channel = 17;
  raw.tx_index = 3;
  raw.temperature = 20;
  CalPoint out;
  box.calibrate(raw, out);
  EXPECT_EQ(out.x, 0.0F);
  EXPECT_EQ(out.y, 0.0F);
  EXPECT_EQ(out.z, 0.0F);
  EXPECT_EQ(out.reflectivity, 0.0F);
  EXPECT_EQ(out.origin_x, 0.0F);
  EXPECT_EQ(out.origin_y, 0.0F);
  EXPECT_EQ(out.origin_z, 0.0F);
  // The input flags are kept and 0x20 is added: 0x8004 becomes 0x8024.
  EXPECT_EQ(out.flags, 0x8024);  // the rejected ray ignores bit 0x8000
  EXPECT_EQ(out.channel, 17);
  EXPECT_EQ(out.temperature, 20.0F);
}

TEST(ZenthImage, ImageIsTakenUncheckedWithItsCounts) {
  auto record = ZenthCalibration::default_boxed();
  // The JSON reader refuses more than 2048 channels, yet the blob reader keeps 60000. Code that
  // loops over a record from a blob cannot rely on the count being within the array.
  record->channel_count = 60000;
  record->channels[0].secondary_mirror_id = 200;
  auto copy = ZenthCalibration::from_blob(record->bytes());
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ((*copy)->channel_count, 60000);
  EXPECT_EQ((*copy)->channels[0].secondary_mirror_id, 200);
}

}  // namespace
}  // namespace orvane::calibration::zenth
