// Reading a whole calibration file into memory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "orvane/calibration/calibration_error.hpp"
#include "orvane/runtime/result.hpp"

namespace orvane::calibration {

/// The file's bytes, or the operating system's error.
Result<std::string, IoError> read_file(const std::filesystem::path& path);

/// The file's bytes, which must be valid UTF-8 text.
Result<std::string, IoError> read_text_file(const std::filesystem::path& path);

/// True when `bytes` is valid UTF-8 (no overlong forms, surrogates or code
/// points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace orvane::calibration
