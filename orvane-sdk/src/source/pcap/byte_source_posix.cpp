// Capture files through POSIX descriptors: one read call per buffer fill and
// 64-bit offsets on every platform that builds this file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "orvane/source/pcap/byte_source.hpp"

namespace orvane {

namespace {

IoError last_error() { return IoError(std::error_code(errno, std::system_category())); }

class PosixFile final : public ByteSource {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  ~PosixFile() override { ::close(fd_); }

  Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    for (;;) {
      const ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return err(last_error());
    }
  }

#ifdef RWF_NOWAIT
  std::optional<std::size_t> read_if_ready(std::span<std::uint8_t> out) override {
    if (!nowait_) return std::nullopt;
    iovec chunk{out.data(), out.size()};
    for (;;) {
      // At the current position, which it moves as read does.
      const ssize_t n = ::preadv2(fd_, &chunk, 1, -1, RWF_NOWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      // Not cached (EAGAIN), or a file or kernel without the flag: the blocking read.
      if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) nowait_ = false;
      return std::nullopt;
    }
  }
#endif

  Result<void, IoError> seek(std::uint64_t offset) override {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      return err(IoError(std::make_error_code(std::errc::invalid_argument)));
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return err(last_error());
    return {};
  }

  Result<std::uint64_t, IoError> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return err(last_error());
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  int fd_;
  bool nowait_ = true;
};

}  // namespace

Result<std::unique_ptr<ByteSource>, IoError> open_system_file(const std::filesystem::path& path) {
  int fd;
  // Without O_NONBLOCK, opening a FIFO waits for a writer, perhaps for ever.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto failed = last_error();
    ::close(fd);
    return err(std::move(failed));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return err(IoError(std::make_error_code(std::errc::is_a_directory)));
  }
  // A pipe or a device could keep a read waiting without end, or never end.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(IoError::other("not a regular file"));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    auto failed = last_error();
    ::close(fd);
    return err(std::move(failed));
  }
  return std::unique_ptr<ByteSource>(std::make_unique<PosixFile>(fd));
}

}  // namespace orvane
