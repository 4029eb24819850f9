// The process-wide filter and its fast path.
#include "orvane/logging/filter.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "directives.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace orvane::log {
namespace detail {

std::atomic<std::uint8_t> max_level{kInfo};

namespace {

// Null until the first set_filter: the default, info for every target.
std::atomic<const Directives*> current{nullptr};

// Filters are replaced rarely (start-up, tests), so every one made is kept for
// the life of the process: readers then use them without locks or counts, also
// while other threads replace the filter or static objects are destroyed.
void publish(Directives directives) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<const Directives>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::make_unique<const Directives>(std::move(directives)));
  const Directives* now = kept->back().get();
  current.store(now, std::memory_order_release);
  max_level.store(now->max_level(), std::memory_order_release);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

bool admitted(Level level, std::string_view target) noexcept {
  const Directives* d = current.load(std::memory_order_acquire);
  if (d == nullptr) return static_cast<std::uint8_t>(level) <= kInfo;
  return d->admits(level, target);
}

}  // namespace detail

namespace {

/// The filter variable's text, empty when unset; nothing when it is not
/// valid text.
std::optional<std::string> filter_variable() {
#ifdef _WIN32
  // The environment is UTF-16 there; its narrow form is in the ANSI code
  // page, which turns other characters into other bytes or into "?".
  const wchar_t* name = L"SPDLOG_LEVEL";
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size <= 1) return std::string();
  std::wstring wide(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, wide.data(), size);
  if (length == 0 || length >= size) return std::string();  // removed meanwhile
  const int wide_length = static_cast<int>(length);
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), wide_length, nullptr, 0, nullptr,
                                      nullptr);
  if (n <= 0) return std::nullopt;  // an unpaired surrogate
  std::string text(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), wide_length, text.data(), n, nullptr, nullptr);
  return text;
#else
  const char* value = std::getenv("SPDLOG_LEVEL");
  return value == nullptr ? std::string() : std::string(value);
#endif
}

}  // namespace

void set_filter(std::string_view text) { detail::publish(detail::Directives::parse(text)); }

void init_from_env() { set_filter(filter_text_from_env()); }

std::string filter_text_from_env() {
  auto text = filter_variable();
  return text && detail::valid_utf8(*text) ? std::move(*text) : std::string();
}

std::optional<std::string> filter_error(std::string_view text) { return detail::Directives::check(text); }

}  // namespace orvane::log
