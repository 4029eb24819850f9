// Windows: the home and documents directories from the known folders, the
// library path from the module that holds this code.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "platform/user_dirs.hpp"

namespace orvane::cffi::platform {

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(result) && path != nullptr) folder = std::filesystem::path(path);
  ::CoTaskMemFree(path);
  return folder;
}

// Used only for its address: the module that holds it is this library.
void library_anchor() {}

}  // namespace

std::optional<UserDirs> user_dirs() {
  auto home = known_folder(FOLDERID_Profile);
  if (!home) return std::nullopt;
  return UserDirs{*home, known_folder(FOLDERID_Documents)};
}

std::optional<std::filesystem::path> library_path() {
  HMODULE module = nullptr;
  constexpr DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (!::GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&library_anchor), &module)) return std::nullopt;
  // A name that fills the buffer may have been cut: try again with twice the room.
  for (DWORD size = MAX_PATH;; size *= 2) {
    std::vector<wchar_t> buffer(size);
    const DWORD n = ::GetModuleFileNameW(module, buffer.data(), size);
    if (n == 0) return std::nullopt;
    if (n < size) return std::filesystem::path(std::wstring(buffer.data(), n));
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size > 32768) return std::nullopt;
  }
}

}  // namespace orvane::cffi::platform
