// File names with characters outside ASCII, given as UTF-8 text as the
// configuration carries them: captures, calibration files and the sensors'
// definition files must open under them on every platform (Windows would
// read plain text in its ANSI code page).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "../sensor/fake_parser_manager.hpp"
#include "capture_writer.hpp"
#include "orvane/calibration/qfx/calibration.hpp"
#include "orvane/logging/capture.hpp"
#include "orvane/logging/filter.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/sensor/sensor.hpp"
#include "orvane/runtime/utf8_path.hpp"
#include "orvane/source/file/file_source.hpp"
#include "orvane/source/pcap/reader.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

/// A fresh folder whose own name is not ASCII; removed with its contents.
class Utf8PathTest : public ::testing::Test {
 protected:
  Utf8PathTest() {
    std::random_device random;
    folder_text_ = utf8_text(fs::temp_directory_path()) + "/orvane-" + std::to_string(random()) +
                   "-Zürich-東京-Ærø";
    fs::create_directories(utf8_path(folder_text_));
  }
  ~Utf8PathTest() override {
    std::error_code ignored;
    fs::remove_all(utf8_path(folder_text_), ignored);
  }

  /// Writes `bytes` to the file `name` (UTF-8) in the folder; returns its UTF-8 path.
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string text = folder_text_ + "/" + name;
    std::ofstream out(utf8_path(text), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << text;
    return text;
  }

  std::string folder_text_;
};

std::string capture_text() {
  const auto bytes = test::capture_bytes({{1'000'000, {1, 2, 3}}, {1'000'500, {4, 5}}});
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(Utf8PathTest, TextAndPathConvertWithoutLoss) {
  const std::string text = folder_text_ + "/naïve–λ.pcap";
  EXPECT_EQ(utf8_text(utf8_path(text)), text);
  EXPECT_EQ(utf8_text(utf8_path(text).filename()), "naïve–λ.pcap");
  EXPECT_EQ(utf8_path(text).filename().u8string().size(), std::u8string_view(u8"naïve–λ.pcap").size());
}

TEST_F(Utf8PathTest, ACaptureIsReadAndReplayedFromItsUtf8Name) {
  const std::string path = write("Ströme-流れ.pcap", capture_text());
  auto reader = PcapReader::open(utf8_path(path));
  ASSERT_TRUE(reader.ok()) << report(reader.error());
  auto first = reader.value().next();
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(std::vector<std::uint8_t>(first->value().payload().begin(), first->value().payload().end()),
            (std::vector<std::uint8_t>{1, 2, 3}));

  // The file source takes the name as configuration text and reports the
  // canonical path as UTF-8 text too.
  auto source = FileSource::make(FileSourceConfig{.path = path, .start_without_index = true, .speed = 0});
  ASSERT_TRUE(source.ok()) << report(source.error());
  EXPECT_EQ(source.value().canonical_path(), utf8_text(fs::canonical(utf8_path(path))));
  EXPECT_NE(source.value().canonical_path().find("Ströme-流れ.pcap"), std::string::npos);
}

TEST_F(Utf8PathTest, ACalibrationFileIsLoadedFromItsUtf8Name) {
  std::ifstream in(fs::path(ORVANE_CAL_TEST_DATA) / "qfx_calibration.json", std::ios::binary);
  const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(json.empty());
  const std::string path = write("calibration_Ä€.json", json);
  auto loaded = calibration::qfx::Calibration::load(utf8_path(path));
  ASSERT_TRUE(loaded.ok()) << report(loaded.error());
}

TEST_F(Utf8PathTest, DefinitionFilesAreFoundInAUtf8Folder) {
  const std::string definitions = "[memory.fps]\noffset = 8\n";
  write("123456.toml", definitions);
  log::CaptureSink lines;
  log::set_filter("debug");
  test::FakeParserManager parser_manager;
  Runtime runtime{Runtime::Options{"utf8-path-test", 1}};
  std::optional<Result<std::string, sensor::SetupSensorConfigError>> loaded;
  {
    auto guard = runtime.enter();
    const sensor::Sensor sensor(BasicSensorInfo{1, 123456, {}, {}, 24, sensor_origin::kCmi}, nullptr,
                                parser_manager.link());
    // A literal string: Windows folder names hold backslashes.
    loaded = sensor.load_config_def_file("config_defs = '" + folder_text_ + "'\n");
  }
  log::set_filter("");
  ASSERT_TRUE(loaded->ok()) << report(loaded->error());
  EXPECT_EQ(loaded->value(), definitions);
  const std::string tried = "Try to load config definitions from " + utf8_text(utf8_path(folder_text_) / "123456.toml");
  EXPECT_EQ(lines.with_text(tried).size(), 1u) << tried;
}

}  // namespace
}  // namespace orvane
