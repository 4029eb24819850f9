// Linux: $XDG_CACHE_HOME/sdk when that is an absolute path, else
// $HOME/.cache/sdk; without HOME, the home recorded in the user database.
// Without any home directory there is no log directory, XDG or not.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/log_directory.hpp"

namespace orvane::cffi::platform {
namespace {

std::optional<std::filesystem::path> home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  // getpwuid is not thread-safe; the reentrant form needs a buffer.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> log_directory() {
  auto home = home_directory();
  if (!home) return std::nullopt;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / "sdk";
  return *home / ".cache" / "sdk";
}

}  // namespace orvane::cffi::platform
