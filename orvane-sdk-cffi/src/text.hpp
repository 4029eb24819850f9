// Text arguments from the host.
#pragma once

#include <string>

namespace orvane::cffi {

/// The NUL-terminated text as UTF-8, every invalid sequence replaced by
/// U+FFFD; never fails. `text` must not be NULL.
std::string utf8_lossy(const char* text);

}  // namespace orvane::cffi
