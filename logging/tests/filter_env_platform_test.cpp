// The filter variable as the process environment holds it. Windows keeps the
// environment in UTF-16; its text must reach the filter as the same UTF-8 on
// every platform, not through the system's ANSI code page, which turns
// characters into other bytes or into "?".
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "orvane/logging/filter.hpp"
#include "orvane/logging/log.hpp"

namespace orvane::log {
namespace {

/// Sets the variable from UTF-8 text, as a user's environment would hold it.
void set_variable(const char* name, const std::string& utf8) {
#ifdef _WIN32
  const auto wide = [](const std::string& text) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
  };
  ASSERT_EQ(::_wputenv_s(wide(name).c_str(), wide(utf8).c_str()), 0);
#else
  ASSERT_EQ(::setenv(name, utf8.c_str(), 1), 0);
#endif
}

void unset_variable(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

TEST(FilterVariable, TextOutsideAsciiReachesTheFilterUnchanged) {
  const std::string cases[] = {
      "debug,caf\xc3\xa9=error",          // in the Western code page
      "debug,\xe6\x9d\xb1\xe4\xba\xac=error",  // in no single-byte code page
  };
  for (const auto& text : cases) {
    set_variable("SPDLOG_LEVEL", text);
    EXPECT_EQ(filter_text_from_env(), text);
    init_from_env();
    EXPECT_TRUE(enabled(Level::Debug, "sdk")) << text;
  }
  unset_variable("SPDLOG_LEVEL");
  init_from_env();
}

}  // namespace
}  // namespace orvane::log
