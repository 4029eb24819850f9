#include "fixtures.hpp"

#include <atomic>
#include <random>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "orvane/calibration/qfx/calibration_json.hpp"
#include "orvane/calibration/zenth/zenth_calibration_json.hpp"

namespace orvane::calibration::testing {

std::string data_file(std::string_view name) {
  std::ifstream in(std::filesystem::path(ORVANE_CAL_TEST_DATA) / name, std::ios::binary);
  if (!in) throw std::runtime_error("missing test data " + std::string(name));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string edited(const std::string& text, std::string_view edits) {
  auto doc = nlohmann::json::parse(text);
  for (const auto& edit : nlohmann::json::parse(edits)) {
    doc[nlohmann::json::json_pointer(edit.at(0).get<std::string>())] = edit.at(1);
  }
  return doc.dump(1);
}

std::unique_ptr<qfx::Calibration> qfx_from_text(const std::string& text) {
  auto parsed = qfx::CalibrationJson::from_json(text);
  if (!parsed) throw std::runtime_error(report(parsed.error()));
  return qfx::Calibration::from_json(*parsed);
}

std::unique_ptr<zenth::ZenthCalibration> zenth_from_text(const std::string& text) {
  auto parsed = zenth::ZenthCalibrationJson::from_json(text);
  if (!parsed) throw std::runtime_error(report(parsed.error()));
  return std::move(*parsed).into_calibration();
}

TempFile::TempFile(std::string_view contents) {
  static std::atomic<unsigned> counter{0};
  dir_ = std::filesystem::temp_directory_path() /
         ("orvane-cal-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir_);
  path_ = dir_ / "calibration_1234";
  std::ofstream(path_, std::ios::binary).write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

TempFile::~TempFile() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace orvane::calibration::testing
