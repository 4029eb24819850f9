#include "read_file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace orvane::calibration {

namespace {
constexpr const char* NOT_A_REGULAR_FILE = "not a regular file";

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

/// Windows opens by the UTF-16 name: the narrow form of a path there is in
/// the ANSI code page and loses what it cannot show.
std::FILE* open_binary(const std::filesystem::path& path) {
#ifdef _WIN32
  return ::_wfopen(path.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}
}  // namespace

Result<std::string, IoError> read_file(const std::filesystem::path& path) {
  // A pipe or a device could block the open or never end.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return err(IoError::from_os(ec));
  if (!std::filesystem::is_regular_file(status)) return err(IoError::invalid_data(NOT_A_REGULAR_FILE));
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(open_binary(path));
  if (!file) return err(IoError::from_os(std::error_code(errno, std::generic_category())));
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) {
    const int code = errno != 0 ? errno : EIO;
    return err(IoError::from_os(std::error_code(code, std::generic_category())));
  }
  return bytes;
}

Result<void, IoError> read_exact_file(const std::filesystem::path& path, std::span<std::byte> out,
                                      std::string_view mismatch) {
  // The size is known before opening: a pipe or a device could block the open
  // or never end, and a huge file would be read only to be refused.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return err(IoError::from_os(ec));
  if (!std::filesystem::is_regular_file(status)) return err(IoError::invalid_data(std::string(mismatch)));
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return err(IoError::from_os(ec));
  if (size != out.size()) return err(IoError::invalid_data(std::string(mismatch)));

  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(open_binary(path));
  if (!file) return err(IoError::from_os(std::error_code(errno, std::generic_category())));
  const std::size_t n = std::fread(out.data(), 1, out.size(), file.get());
  if (std::ferror(file.get())) {
    const int code = errno != 0 ? errno : EIO;
    return err(IoError::from_os(std::error_code(code, std::generic_category())));
  }
  // The file changed its size after it was measured.
  if (n != out.size() || std::fgetc(file.get()) != EOF) return err(IoError::invalid_data(std::string(mismatch)));
  return {};
}

Result<std::string, IoError> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return err(IoError::invalid_data("stream did not contain valid UTF-8"));
  return bytes;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

}  // namespace orvane::calibration
