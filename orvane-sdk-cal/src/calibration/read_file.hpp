// Reading a whole calibration file into memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "orvane/calibration/calibration_error.hpp"
#include "orvane/runtime/result.hpp"

namespace orvane::calibration {

/// The bytes of a regular file; anything else that exists (a directory, a
/// device, a pipe) gives "not a regular file" without being opened.
Result<std::string, IoError> read_file(const std::filesystem::path& path);

/// Fills `out` from a regular file of exactly `out.size()` bytes. Anything
/// else that exists (another size, a directory, a device, a pipe) is refused
/// with `mismatch` before a byte of it is read.
Result<void, IoError> read_exact_file(const std::filesystem::path& path, std::span<std::byte> out,
                                      std::string_view mismatch);

/// The file's bytes, which must be valid UTF-8 text.
Result<std::string, IoError> read_text_file(const std::filesystem::path& path);

}  // namespace orvane::calibration
