// A DLL made only for the test of the library's own path: it holds the
// platform code and the calibration look-up as libvelorin does, and tells the
// test what they find from wherever the test loaded it. Paths come out as
// UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "calibration/calibration_lookup.hpp"
#include "platform/user_dirs.hpp"

namespace {

int put_text(std::string_view text, char* out, std::size_t size) {
  if (text.size() >= size) return 0;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return 1;
}

int put_utf8(const std::filesystem::path& path, char* out, std::size_t size) {
  const std::u8string text = path.u8string();
  return put_text({reinterpret_cast<const char*>(text.data()), text.size()}, out, size);
}

}  // namespace

extern "C" __declspec(dllexport) int probe_library_path(char* out, std::size_t size) {
  const auto path = orvane::cffi::platform::library_path();
  return path ? put_utf8(*path, out, size) : 0;
}

// The calibration file for the serial number, or 0 with the error's report.
extern "C" __declspec(dllexport) int probe_calibration_file(std::uint32_t serial, char* out, std::size_t size) {
  auto found = orvane::cffi::locate_calibration_file(orvane::cffi::platform_places(), serial,
                                                     orvane::packet::SensorModel::Unknown);
  if (!found) {
    put_text(orvane::report(found.error()), out, size);
    return 0;
  }
  return put_utf8(*found, out, size);
}
