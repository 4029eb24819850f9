/*
 * Turns fixture files and inline edits into calibration records and temporary files for the tests.
 * Text comes from data_file, may pass through edited, and then goes to a family's JSON reader,
 * whose result becomes an owned record. Failures surface as exceptions, so a test need not check
 * each step. TempFile covers loaders that take a path, and special_files adds entries to its
 * directory.
 */
#include "fixtures.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <sys/stat.h>
#endif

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
    // Edits apply in order, so a later one sees the earlier ones. A pointer to a missing object
    // member creates it.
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
  // The counter separates objects within one process, the random number separates test processes
  // running at once.
  dir_ = std::filesystem::temp_directory_path() /
         ("orvane-cal-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir_);
  path_ = dir_ / "calibration_1234";
  // The unnamed stream closes at the end of this statement, so the contents can be read back once
  // the constructor returns.
  std::ofstream(path_, std::ios::binary).write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

std::vector<std::pair<std::string, std::filesystem::path>> special_files(const TempFile& beside) {
  std::vector<std::pair<std::string, std::filesystem::path>> out;
  const std::filesystem::path dir = beside.path().parent_path();
  out.emplace_back("a directory", dir);
#ifndef _WIN32
  // A pipe without a writer would block an open; the zero device never ends.
  const std::filesystem::path fifo = dir / "calibration_fifo";
  // A second call with the same TempFile throws here, because the pipe already exists.
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo: " + std::string(std::strerror(errno)));
  out.emplace_back("a named pipe", fifo);
  out.emplace_back("the zero device", "/dev/zero");
#endif
  return out;
}

TempFile::~TempFile() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace orvane::calibration::testing
