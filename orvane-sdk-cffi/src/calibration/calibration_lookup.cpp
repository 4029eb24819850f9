#include "calibration/calibration_lookup.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "orvane/calibration/qfx/calibration.hpp"
#include "orvane/calibration/qfx/calibration_json.hpp"
#include "orvane/calibration/zenth/zenth_calibration.hpp"
#include "orvane/calibration/zenth/zenth_calibration_json.hpp"
#include "orvane/logging/log.hpp"
#include "orvane/runtime/utf8_path.hpp"
#include "orvane/runtime/utf8_text.hpp"

namespace orvane::cffi {

namespace fs = std::filesystem;
namespace cal = orvane::calibration;

namespace {

constexpr std::string_view kTarget = "velorin::runtime";

BoxedError text_error(std::string text) { return box_error(MessageError(std::move(text))); }

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::error_code last_os_error() { return std::error_code(errno != 0 ? errno : EIO, std::generic_category()); }

// The open file, or the operating system's reason why it cannot be read.
Result<File, std::error_code> open_for_reading(const fs::path& path) {
  errno = 0;
#ifdef _WIN32
  // The wide-character open, so that names outside the ANSI code page open too.
  File file(::_wfopen(path.c_str(), L"rb"));
#else
  File file(std::fopen(path.c_str(), "rb"));
#endif
  if (!file) return err(last_os_error());
  return file;
}

// The state of an entry that must be a regular file before any byte of it is
// read: a directory, a pipe or a device could block or never end.
Result<std::uintmax_t, BoxedError> regular_file_size(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return err(box_error(IoError(ec)));
  if (fs::is_directory(status)) return err(box_error(IoError(std::make_error_code(std::errc::is_a_directory))));
  if (!fs::is_regular_file(status)) return err(box_error(IoError::other("not a regular file")));
  const auto size = fs::file_size(path, ec);
  if (ec) return err(box_error(IoError(ec)));
  return size;
}

// The whole text of a JSON calibration file, refused unread when it is larger
// than any calibration file can be, and refused when it is not UTF-8 text.
// Failures read as the calibration loaders' own.
Result<std::string, BoxedError> read_json_file(const fs::path& path) {
  const auto failed = [](BoxedError cause) {
    return box_error(MessageError("could not load calibration from file", std::move(cause)));
  };
  auto size = regular_file_size(path);
  if (!size) return err(failed(std::move(size).error()));
  if (*size > MAX_CALIBRATION_JSON_SIZE) {
    return err(failed(text_error("calibration file is larger than " + std::to_string(MAX_CALIBRATION_JSON_SIZE) +
                                 " bytes")));
  }
  auto file = open_for_reading(path);
  if (!file) return err(failed(box_error(IoError(file.error()))));
  // One byte more than measured shows a file that grew meanwhile.
  std::string text(static_cast<std::size_t>(*size) + 1, '\0');
  const std::size_t n = std::fread(text.data(), 1, text.size(), file->get());
  if (std::ferror(file->get())) return err(failed(box_error(IoError(last_os_error()))));
  if (n > *size) return err(failed(text_error("calibration file changed while it was read")));
  text.resize(n);
  if (!is_valid_utf8(text)) return err(failed(box_error(IoError::other("stream did not contain valid UTF-8"))));
  return text;
}

Result<cal::BoxCalibration, BoxedError> load_json(const fs::path& path, packet::SensorModel model) {
  auto text = read_json_file(path);
  if (!text) return err(std::move(text).error());
  if (packet::is_zenth_family(model)) {
    auto parsed = cal::zenth::ZenthCalibrationJson::from_json(*text);
    if (!parsed) return err(box_error(std::move(parsed).error()));
    return cal::BoxCalibration(std::move(*parsed).into_calibration());
  }
  auto parsed = cal::qfx::CalibrationJson::from_json(*text);
  if (!parsed) return err(box_error(std::move(parsed).error()));
  return cal::BoxCalibration(cal::qfx::Calibration::from_json(*parsed));
}

Result<cal::BoxCalibration, BoxedError> load_binary(const fs::path& path, packet::SensorModel model) {
  auto size = regular_file_size(path);
  if (!size) return err(std::move(size).error());
  if (!packet::is_zenth_family(model)) {
    // An unreadable file reports that first, as a read would.
    if (auto file = open_for_reading(path); !file) return err(box_error(IoError(file.error())));
    return err(text_error("calibration binary is not supported for " + std::string(packet::display_name(model))));
  }
  // The loader measures the file before it reads a byte: no file of another
  // size is ever read.
  auto record = cal::zenth::ZenthCalibration::load_blob(path);
  if (!record) {
    // The loader wraps the read failure; what it wraps is the failure itself.
    const Error& failure = record.error().cause() != nullptr ? *record.error().cause() : record.error();
    return err(text_error(report(failure)));
  }
  return cal::BoxCalibration(std::move(*record));
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::string model_key(packet::SensorModel model) {
  std::string key(packet::display_name(model));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  return key;
}

CalibrationPlaces platform_places() { return {platform::user_dirs(), platform::library_path()}; }

Result<std::vector<fs::path>, BoxedError> candidate_directories(const CalibrationPlaces& places) {
  if (!places.user) return err(text_error("user dir not found"));
  std::vector<fs::path> candidates;
  if (places.user->documents) {
    for (std::string_view folder : CALIBRATION_FOLDERS) candidates.push_back(*places.user->documents / folder);
  }
  if (places.library_file) {
#ifdef _WIN32
    // The loader names the module with its full path: used as it is.
    const fs::path& library = *places.library_file;
#else
    std::error_code ec;
    const fs::path library = fs::canonical(*places.library_file, ec);
    if (ec) return err(box_error(IoError(ec)));
#endif
    if (library.has_parent_path()) candidates.push_back(library.parent_path());
  }
  std::erase_if(candidates, [](const fs::path& p) { return !entry_exists(p); });
  if (candidates.empty()) return err(text_error("none of the directories which may contain calibration files exist"));
  return candidates;
}

std::optional<fs::path> find_calibration_file(const std::vector<fs::path>& directories, std::uint32_t serial_number,
                                              packet::SensorModel model) {
  for (const std::string& key : {std::to_string(serial_number), model_key(model)}) {
    for (const fs::path& dir : directories) {
      std::error_code ec;
      if (!fs::is_directory(dir, ec)) continue;
      for (const char* extension : {".json", ".bin"}) {
        fs::path file = dir / ("calibration_" + key + extension);
        if (entry_exists(file)) return file;
      }
    }
  }
  return std::nullopt;
}

Result<cal::BoxCalibration, BoxedError> load_calibration_file(const fs::path& path, packet::SensorModel model) {
  ORVANE_INFO(kTarget, "load calibration from " + utf8_text(path));
  if (path.extension() == ".json") return load_json(path, model);
  return load_binary(path, model);
}

Result<fs::path, BoxedError> locate_calibration_file(const CalibrationPlaces& places, std::uint32_t serial_number,
                                                     packet::SensorModel model) {
  auto directories = candidate_directories(places);
  if (!directories) return err(std::move(directories).error());
  auto file = find_calibration_file(*directories, serial_number, model);
  if (!file) return err(text_error("calibration file not found"));
  return std::move(*file);
}

Result<cal::BoxCalibration, BoxedError> lookup_calibration(const CalibrationPlaces& places,
                                                           std::uint32_t serial_number, std::uint16_t model_code) {
  const packet::SensorModel model = packet::sensor_model_from_code(model_code);
  auto file = locate_calibration_file(places, serial_number, model);
  if (!file) return err(std::move(file).error());
  return load_calibration_file(*file, model);
}

}  // namespace orvane::cffi
