// Reading entries of the XDG user-directory file.
#include "platform/user_dirs_file.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::cffi::platform {
namespace {

// Runs user_dir_entry over short file texts and is_utf8 over byte strings. Each case pairs a text
// with the path expected for XDG_DOCUMENTS_DIR, or with nullopt where the text gives no usable
// entry.
struct EntryCase {
  const char* name;
  const char* text;
  std::optional<std::filesystem::path> expected;
};

TEST(UserDirsFile, DocumentsEntry) {
  // Paths compare element by element, so "/home/ann/" would not equal "/home/ann"; the case for
  // home itself thus also checks that the trailing slash is dropped.
  const std::filesystem::path home = "/home/ann";
  const std::vector<EntryCase> cases = {
      {"relative to home", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", "/home/ann/Documents"},
      {"absolute", "XDG_DOCUMENTS_DIR=\"/data/docs\"", "/data/docs"},
      {"home itself", "XDG_DOCUMENTS_DIR=\"$HOME/\"", "/home/ann"},
      {"unquoted with blanks", "  XDG_DOCUMENTS_DIR = $HOME/Docs  \r\n", "/home/ann/Docs"},
      {"escaped characters", "XDG_DOCUMENTS_DIR=\"$HOME/My\\ \\\"Docs\\\"\"", "/home/ann/My \"Docs\""},
      {"comment and other keys ignored",
       "# XDG_DOCUMENTS_DIR=\"/nope\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/D\"", "/home/ann/D"},
      {"last line wins", "XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"", "/home/ann/B"},
      {"relative value ignored", "XDG_DOCUMENTS_DIR=\"Documents\"", std::nullopt},
      {"other variable ignored", "XDG_DOCUMENTS_DIR=\"$HOMEX/Documents\"", std::nullopt},
      {"key as prefix only", "XDG_DOCUMENTS_DIRS=\"/x\"", std::nullopt},
      {"empty text", "", std::nullopt},
      {"lone quote", "XDG_DOCUMENTS_DIR=\"", std::nullopt},
      {"trailing backslash", "XDG_DOCUMENTS_DIR=/x\\", "/x\\"},
  };
  for (const EntryCase& c : cases) {
    // Names the case in a failure message; EXPECT_EQ then lets the remaining cases run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(user_dir_entry(c.text, "XDG_DOCUMENTS_DIR", home), c.expected);
  }
}

TEST(UserDirsFile, Utf8) {
  EXPECT_TRUE(is_utf8("/usr/lib/libvelorin.so"));
  // C3 B6 is a two-byte character and F0 9F 98 80 a four-byte one.
  EXPECT_TRUE(is_utf8("/home/j\xC3\xB6rg/\xF0\x9F\x98\x80"));
  // The same letter as a single Latin-1 byte; F6 can't begin a UTF-8 sequence.
  EXPECT_FALSE(is_utf8("/home/j\xF6rg"));
  EXPECT_FALSE(is_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_utf8("\xE2\x82"));          // cut short
}

}  // namespace
}  // namespace orvane::cffi::platform
