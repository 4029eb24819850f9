#include "read_file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "orvane/runtime/utf8_text.hpp"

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

}  // namespace orvane::calibration
