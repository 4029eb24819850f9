// The valid calibration files of both families that the tests start from, and
// helpers to edit them and to load records from text.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/calibration/calibration_error.hpp"
#include "orvane/calibration/qfx/calibration.hpp"
#include "orvane/calibration/zenth/zenth_calibration.hpp"

namespace orvane::calibration::testing {

/// The text of a file in tests/data.
std::string data_file(std::string_view name);
inline std::string qfx_fixture() { return data_file("qfx_calibration.json"); }
inline std::string zenth_fixture() { return data_file("zenth_calibration.json"); }

/// `text` with edits applied: a JSON array of [JSON pointer, value] pairs.
std::string edited(const std::string& text, std::string_view edits);

/// Records built from text through the file readers; throw on a reader error.
std::unique_ptr<qfx::Calibration> qfx_from_text(const std::string& text);
std::unique_ptr<zenth::ZenthCalibration> zenth_from_text(const std::string& text);

/// A file in a fresh temporary directory, removed with the object.
class TempFile {
 public:
  explicit TempFile(std::string_view contents);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

/// Paths that exist but are no regular file, each with a name: the directory
/// of `beside`, a named pipe created in it, and (where there is one) the zero
/// device. None of them is opened here, so nothing blocks.
std::vector<std::pair<std::string, std::filesystem::path>> special_files(const TempFile& beside);

/// `text` parsed, changed by `change`, and written again.
template <class Change>
std::string mutated(const std::string& text, Change&& change) {
  auto doc = nlohmann::json::parse(text);
  change(doc);
  return doc.dump(1);
}

/// Checks a refused reader result: the whole report when `detail` is empty,
/// otherwise a JSON error whose report starts with `report` and holds `detail`.
template <class R>
void expect_refused(const R& result, const std::string& report_text, const std::string& detail) {
  ASSERT_FALSE(result.ok());
  const std::string got = report(result.error());
  if (detail.empty()) {
    EXPECT_EQ(got, report_text);
  } else {
    EXPECT_EQ(result.error().kind(), CalibrationError::Kind::DeJsonError);
    EXPECT_TRUE(got.starts_with(report_text)) << got;
    EXPECT_NE(got.find(detail), std::string::npos) << got;
  }
}

}  // namespace orvane::calibration::testing
