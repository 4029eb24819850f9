// Thread names on Windows: SetThreadDescription, looked up at run time because
// systems before Windows 10 (1607) lack it and the library must still load there.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "platform/thread_name.hpp"

namespace orvane::platform {

namespace {

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetDescription set_description() {
  static const SetDescription f = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return SetDescription{};
    // The detour through a plain function pointer keeps gcc's cast warning quiet.
    auto any = reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "SetThreadDescription"));
    return reinterpret_cast<SetDescription>(any);
  }();
  return f;
}

}  // namespace

void set_current_thread_name(const std::string& name) {
  const SetDescription f = set_description();
  if (f == nullptr || name.empty()) return;
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  if (n <= 0) return;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), n);
  f(::GetCurrentThread(), wide.c_str());
}

}  // namespace orvane::platform
