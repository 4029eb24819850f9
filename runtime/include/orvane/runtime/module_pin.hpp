// Keeping the library's code mapped for threads that outlive their owner: a
// thread left stuck in a system call at shutdown, or a runtime that is never
// shut down, goes on running code of the module after a host unloads it.
#pragma once

namespace orvane {

/// Keeps the module (DLL or executable) that holds `address` loaded until the
/// process ends. On Linux the shared library is linked never to be unloaded,
/// so there is nothing to do there.
void pin_module_containing(const void* address) noexcept;

}  // namespace orvane
