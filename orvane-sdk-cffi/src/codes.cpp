// Result-code names and the packed version: no library instance, no logging,
// callable from any thread at any time.
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "velorin.h"
#include "version.hpp"

namespace orvane::cffi {
namespace {

// Indexed by code + 20; -3 has no name.
constexpr std::array<const char*, 21> kNames = {
    "ORVANE_ERROR_TIMEOUT",
    "ORVANE_ERROR_NOT_ENABLED",
    "ORVANE_ERROR_INVALID_STATE",
    "ORVANE_ERROR_INVALID_RESPONSE",
    "ORVANE_ERROR_NOT_SUPPORTED",
    "ORVANE_ERROR_EOF",
    "ORVANE_ERROR_NOT_OPEN",
    "ORVANE_ERROR_CORRUPT_FILE",
    "ORVANE_ERROR_FILE_IO",
    "ORVANE_ERROR_INVALID_FILE_TYPE",
    "ORVANE_ERROR_NOT_INITIALIZED",
    "ORVANE_ERROR_ALREADY_INITIALIZED",
    "ORVANE_ERROR_INVALID_ARGUMENTS",
    "ORVANE_ERROR_TOO_MANY_CALLBACKS",
    "ORVANE_ERROR_COMMUNICATION",
    "ORVANE_ERROR_SDK_VERSION_MISMATCH",
    "ORVANE_ERROR_SENSOR_NOT_FOUND",
    "",
    "ORVANE_ERROR_OUT_OF_MEMORY",
    "ORVANE_ERROR_GENERIC",
    "ORVANE_SUCCESS",
};

}  // namespace

std::int32_t packed_version(std::string_view text) noexcept {
  std::uint32_t packed = 0;
  int index = 0;
  while (index < 4) {
    const auto dot = text.find('.');
    const auto piece = text.substr(0, dot);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // A piece that is not a whole number of at most 8 bits counts as 0.
    if (ec != std::errc() || end != piece.data() + piece.size() || value > 255) value = 0;
    packed |= static_cast<std::uint32_t>(value) << (8 * index);
    ++index;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return static_cast<std::int32_t>(packed);
}

}  // namespace orvane::cffi

extern "C" {

const char* OrvaneGetErrorCodeName(int32_t code) {
  const auto index = static_cast<std::uint32_t>(code) + 20u;
  if (index > 20u) return "";
  return orvane::cffi::kNames[index];
}

int32_t OrvaneGetSdkVersion(void) { return orvane::cffi::packed_version(orvane::cffi::kVersionText); }

}  // extern "C"
