// A pinned module stays loaded through its last FreeLibrary. Linux needs no
// pinning (the shared library is linked never to be unloaded), so the case
// runs on Windows only.
#include <gtest/gtest.h>

#include "orvane/runtime/module_pin.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace orvane {
namespace {

TEST(PinModuleContaining, KeepsTheModuleLoadedThroughItsLastFreeLibrary) {
  // A system DLL this program does not import, so the load below is its only reference.
  constexpr const wchar_t* kName = L"version.dll";
  ASSERT_EQ(::GetModuleHandleW(kName), nullptr);
  HMODULE loaded = ::LoadLibraryW(kName);
  ASSERT_NE(loaded, nullptr);
  auto inside = reinterpret_cast<const void*>(::GetProcAddress(loaded, "GetFileVersionInfoSizeW"));
  ASSERT_NE(inside, nullptr);

  pin_module_containing(inside);
  ASSERT_TRUE(::FreeLibrary(loaded));

  EXPECT_EQ(::GetModuleHandleW(kName), loaded);
}

}  // namespace
}  // namespace orvane
#endif
