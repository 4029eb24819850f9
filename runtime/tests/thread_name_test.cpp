// Thread names as the platform shows them: Linux keeps 15 bytes, Windows the
// whole name, converted from UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/thread_name.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace orvane::platform {
namespace {

#ifdef _WIN32
/// The calling thread's description as UTF-8; empty where Windows has none.
std::string shown_name() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time, so the test still loads on a Windows whose kernel32 has no such
  // function.
  auto any = reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription"));
  auto get = reinterpret_cast<GetDescription>(any);
  if (get == nullptr) return {};
  PWSTR wide = nullptr;
  if (FAILED(get(::GetCurrentThread(), &wide)) || wide == nullptr) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  // Given -1 as the length, the count includes the ending NUL: "sdk-3" gives n = 6 and a string of
  // 5. A failed conversion gives 0 and an empty string.
  std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
  // The NUL written last lands on the string's own terminator, which may be overwritten with the
  // same value.
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  ::LocalFree(wide);
  return out;
}
constexpr bool kCutsNames = false;
#else
std::string shown_name() {
  // Room for 15 bytes and the NUL; zeroed, so a failed read gives an empty name.
  char buffer[16] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}
constexpr bool kCutsNames = true;
#endif

// Uses a thread of its own, so the test runner's keeps its name; the join makes `shown` ready to
// read.
std::string named_thread_shows(const std::string& name) {
  std::string shown;
  std::thread([&] {
    set_current_thread_name(name);
    shown = shown_name();
  }).join();
  return shown;
}

TEST(ThreadName, TheThreadShowsItsNameCutToWhatThePlatformAllows) {
  EXPECT_EQ(named_thread_shows("sdk-3"), "sdk-3");
  const std::string long_name = "network-source-runtime-blk";
  // Cut to 15 bytes, the name reads "network-source-".
  EXPECT_EQ(named_thread_shows(long_name), kCutsNames ? long_name.substr(0, 15) : long_name);
}

#ifdef _WIN32
TEST(ThreadName, WindowsShowsAUtf8NameUnchanged) { EXPECT_EQ(named_thread_shows("wörker-東"), "wörker-東"); }
#endif

}  // namespace
}  // namespace orvane::platform
