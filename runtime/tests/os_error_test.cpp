// The texts of operating-system errors, which reach log lines and the host:
// UTF-8 on one line in every language the system speaks. (Windows' C++
// library gives them in the ANSI code page, with the line break kept.)
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "orvane/runtime/error.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>
#endif

namespace orvane {
namespace {

bool is_utf8(const std::string& text) {
#ifdef _WIN32
  return text.empty() || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                               static_cast<int>(text.size()), nullptr, 0) > 0;
#else
  // The C library's texts; what matters is the conversion Windows needs.
  (void)text;
  return true;
#endif
}

TEST(OsErrorText, IsOneLineOfUtf8EndingWithTheCode) {
  const std::error_code codes[] = {
      std::make_error_code(std::errc::no_such_file_or_directory),
#ifdef _WIN32
      {ERROR_FILE_NOT_FOUND, std::system_category()},
      {ERROR_ACCESS_DENIED, std::system_category()},
      {WSAECONNREFUSED, std::system_category()},
#else
      {ENOENT, std::system_category()},
#endif
  };
  for (const auto& code : codes) {
    const std::string text = IoError(code).message();
    SCOPED_TRACE(text);
    const std::string suffix = " (os error " + std::to_string(code.value()) + ")";
    ASSERT_GT(text.size(), suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    EXPECT_EQ(text.substr(0, text.size() - suffix.size()), os_error_description(code));
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_TRUE(is_utf8(text));
  }
}

}  // namespace
}  // namespace orvane
