// File names travel through the library as UTF-8 text. Windows would read a
// plain std::string as text of the system's ANSI code page, so every
// conversion between text and std::filesystem::path goes through here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

/// The path named by UTF-8 text.
inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

/// The path as UTF-8 text.
inline std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace orvane
