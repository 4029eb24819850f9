// Linux: the home directory from HOME or the user database, the documents
// directory from the XDG user-directory file, the library path from dladdr.
#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_dirs.hpp"
#include "platform/user_dirs_file.hpp"

namespace orvane::cffi::platform {

namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::filesystem::path config_home(const std::filesystem::path& home) {
  if (const char* dir = std::getenv("XDG_CONFIG_HOME"); dir != nullptr && *dir == '/') return dir;
  return home / ".config";
}

// The file is a few lines; a larger one is not a user-directory file.
constexpr std::size_t MAX_USER_DIRS_FILE = 64 * 1024;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(MAX_USER_DIRS_FILE + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto n = static_cast<std::size_t>(in.gcount());
  if (n > MAX_USER_DIRS_FILE) return std::nullopt;
  text.resize(n);
  return text;
}

// Used only for its address: dladdr names the object that holds it.
void library_anchor() {}

}  // namespace

std::optional<UserDirs> user_dirs() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  UserDirs dirs{*home, std::nullopt};
  if (auto text = read_small_file(config_home(*home) / "user-dirs.dirs")) {
    dirs.documents = user_dir_entry(*text, "XDG_DOCUMENTS_DIR", *home);
  }
  return dirs;
}

std::optional<std::filesystem::path> library_path() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&library_anchor), &info) == 0) return std::nullopt;
  if (info.dli_fname == nullptr || *info.dli_fname == '\0') return std::nullopt;
  const std::string_view name(info.dli_fname);
  if (!is_utf8(name)) return std::nullopt;
  return std::filesystem::path(name);
}

}  // namespace orvane::cffi::platform
