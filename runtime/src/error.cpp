#include "orvane/runtime/error.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace orvane {

// Windows' own texts are asked for in UTF-16 and converted: the C++ library
// would give them in the ANSI code page, which is not UTF-8 on most localised
// systems.
std::string os_error_description(const std::error_code& code) {
#ifdef _WIN32
  if (code.category() == std::system_category()) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code.value()), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string utf8;
    if (length > 0) {
      const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
      utf8.resize(static_cast<std::size_t>(size > 0 ? size : 0));
      if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(), size, nullptr, nullptr);
    }
    ::LocalFree(text);
    // The system's texts end with a line break.
    while (!utf8.empty() && (utf8.back() == '\r' || utf8.back() == '\n' || utf8.back() == ' ')) utf8.pop_back();
    if (!utf8.empty()) return utf8;
  }
#endif
  return code.message();
}

std::string os_error_text(const std::error_code& code) {
  return os_error_description(code) + " (os error " + std::to_string(code.value()) + ")";
}

std::string report(const Error& error) {
  std::string text = error.message();
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    text += ": ";
    text += cause->message();
  }
  return text;
}

}  // namespace orvane
