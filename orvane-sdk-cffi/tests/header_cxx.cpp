// The public header as a C++ translation unit sees it: C linkage, no warnings.
#include "velorin.h"
#include "velorin.h"

#include <type_traits>

static_assert(std::is_same_v<decltype(&OrvaneInitialize), int32_t (*)()>);
static_assert(std::is_same_v<decltype(&OrvaneGetErrorCodeName), const char* (*)(int32_t)>);

int velorin_header_cxx_probe();
int velorin_header_cxx_probe() { return ORVANE_SUCCESS; }
