// Where the library's log file lives: the per-user cache directory of the
// project, one implementation per operating system.
#pragma once

#include <filesystem>
#include <optional>

namespace orvane::cffi::platform {

/// The log directory (it may not exist yet), or nothing when the user's home
/// or profile directory cannot be found.
std::optional<std::filesystem::path> log_directory();

}  // namespace orvane::cffi::platform
