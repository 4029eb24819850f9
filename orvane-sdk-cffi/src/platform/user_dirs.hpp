// The current user's standard directories and the path of the loaded library,
// as the platform reports them; one implementation file per platform.
#pragma once

#include <filesystem>
#include <optional>

namespace orvane::cffi::platform {

struct UserDirs {
  std::filesystem::path home;
  /// Absent when the user has no documents directory configured.
  std::optional<std::filesystem::path> documents;
};

/// The user's directories; nothing when the home directory cannot be found.
std::optional<UserDirs> user_dirs();

/// The file name of the shared object that holds this code, as the loader
/// reports it (possibly relative); nothing when it cannot tell.
std::optional<std::filesystem::path> library_path();

}  // namespace orvane::cffi::platform
