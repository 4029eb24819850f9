// Pinning a module on Windows: a pinned module stays mapped whatever
// FreeLibrary calls follow.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "orvane/runtime/module_pin.hpp"

namespace orvane {

void pin_module_containing(const void* address) noexcept {
  HMODULE module = nullptr;
  // Best effort: the only failure is an address outside every module.
  (void)::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             static_cast<LPCWSTR>(address), &module);
}

}  // namespace orvane
