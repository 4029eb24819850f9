/* A host that loads the library at run time, starts network reception,
   deinitializes and unloads it. The runtime of network sources is never shut
   down, so threads of the library (on Windows also Asio's helper threads of
   that runtime, which wake by themselves) outlive deinitialization: the
   library's code must stay mapped after the host lets it go, or those
   threads run into unmapped memory and take the host down. */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L
#endif
#include <stdint.h>
#include <stdio.h>

#ifdef _WIN32
#include <windows.h>
typedef HMODULE library;
static library load(const char* name) { return LoadLibraryA(name); }
static uintptr_t symbol(library l, const char* name) { return (uintptr_t)GetProcAddress(l, name); }
static int unload(library l) { return FreeLibrary(l) ? 0 : -1; }
static int still_loaded(const char* name) { return GetModuleHandleA(name) != NULL; }
#else
#include <dlfcn.h>
typedef void* library;
static library load(const char* name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }
static uintptr_t symbol(library l, const char* name) { return (uintptr_t)dlsym(l, name); }
static int unload(library l) { return dlclose(l); }
static int still_loaded(const char* name) {
  void* again = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  if (again != NULL) dlclose(again);
  return again != NULL;
}
#endif

typedef int32_t (*no_args)(void);
typedef int32_t (*unicast)(const char*, uint16_t);

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "libvelorin.dll";
  library lib = load(name);
  no_args initialize, deinitialize;
  unicast start;
  int failures = 0;
  if (lib == NULL) {
    fprintf(stderr, "cannot load %s\n", name);
    return 2;
  }
  /* Through an integer: ISO C has no conversion between object and function pointers. */
  initialize = (no_args)symbol(lib, "OrvaneInitialize");
  deinitialize = (no_args)symbol(lib, "OrvaneDeinitialize");
  start = (unicast)symbol(lib, "OrvaneStartNetworkingUnicast");
  if (initialize == NULL || deinitialize == NULL || start == NULL) {
    fprintf(stderr, "missing exports\n");
    return 2;
  }
  if (initialize() != 0) ++failures;
  if (start("127.0.0.1", 0) != 0) ++failures;
  if (deinitialize() != 0) ++failures;
  if (unload(lib) != 0) ++failures;
  if (!still_loaded(name)) {
    fprintf(stderr, "the library was unmapped while its network runtime's threads still run\n");
    ++failures;
  }
  printf("%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
