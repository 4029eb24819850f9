// Capture files through Win32 handles, with 64-bit offsets.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <limits>

#include "orvane/source/pcap/byte_source.hpp"

namespace orvane {

namespace {

// Call it before any other Win32 call on this thread, which could overwrite the last-error value.
IoError last_error() { return IoError(std::error_code(static_cast<int>(::GetLastError()), std::system_category())); }

// Owns the handle: copying is deleted so that it is closed exactly once.
class WindowsFile final : public ByteSource {
 public:
  explicit WindowsFile(HANDLE handle) : handle_(handle) {}
  WindowsFile(const WindowsFile&) = delete;
  WindowsFile& operator=(const WindowsFile&) = delete;
  ~WindowsFile() override { ::CloseHandle(handle_); }

  Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    // ReadFile counts in a DWORD, so one call asks for at most 0x40000000 bytes. A larger span is
    // only partly filled, and the returned count tells how far.
    const DWORD want = out.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(out.size());
    DWORD got = 0;
    if (!::ReadFile(handle_, out.data(), want, &got, nullptr)) {
      // End of file becomes a count of zero, the same answer a read with nothing left gives, not
      // an error.
      if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
      return err(last_error());
    }
    return static_cast<std::size_t>(got);
  }

  Result<void, IoError> seek(std::uint64_t offset) override {
    // Win32 offsets are signed: 2^63 or more would turn negative in the cast below.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max()))
      return err(IoError(std::make_error_code(std::errc::invalid_argument)));
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) return err(last_error());
    return {};
  }

  Result<std::uint64_t, IoError> size() override {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle_, &size)) return err(last_error());
    return static_cast<std::uint64_t>(size.QuadPart);
  }

 private:
  HANDLE handle_;
};

}  // namespace

Result<std::unique_ptr<ByteSource>, IoError> open_system_file(const std::filesystem::path& path) {
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, not with null.
  if (handle == INVALID_HANDLE_VALUE) return err(last_error());
  // A pipe or a device could keep a read waiting without end, or never end.
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    return err(IoError::other("not a regular file"));
  }
  // From here the object closes the handle; the early return above had to do it by hand.
  return std::unique_ptr<ByteSource>(std::make_unique<WindowsFile>(handle));
}

}  // namespace orvane
