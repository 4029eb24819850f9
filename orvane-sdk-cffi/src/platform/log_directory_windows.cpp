// Windows: the local application-data folder joined with orvane\sdk\cache.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/log_directory.hpp"

namespace orvane::cffi::platform {

std::optional<std::filesystem::path> log_directory() {
  PWSTR folder = nullptr;
  const HRESULT got = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
  // The shell API requires the buffer to be freed even when the call fails; CoTaskMemFree accepts
  // null.
  if (FAILED(got) || folder == nullptr) {
    ::CoTaskMemFree(folder);
    return std::nullopt;
  }
  // The path takes its own copy, so the buffer can go before the return.
  std::filesystem::path path(folder);
  ::CoTaskMemFree(folder);
  return path / "orvane" / "sdk" / "cache";
}

}  // namespace orvane::cffi::platform
