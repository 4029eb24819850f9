// FIFOs for tests of captures whose opening blocks: a reader's open waits
// until a writer comes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "orvane/test/eventually.hpp"

namespace orvane::test {

/// Waits until a reader has the FIFO open (or waits in its open), then opens
/// and closes its write end: the reader's open returns and its reads see the
/// end of the file. False when no reader came.
inline bool open_and_close_writer(const std::string& path) {
  int fd = -1;
  // Without a reader, a non-blocking open for writing fails (ENXIO) instead of waiting.
  if (!eventually([&] { return (fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; })) return false;
  ::close(fd);
  return true;
}

/// Lets a reader still waiting in its open go when the test ends, also one
/// that failed halfway: a blocked open would otherwise hold its thread for good.
class WriterAtExit {
 public:
  explicit WriterAtExit(std::string path) : path_(std::move(path)) {}
  ~WriterAtExit() {
    int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  WriterAtExit(const WriterAtExit&) = delete;
  WriterAtExit& operator=(const WriterAtExit&) = delete;

 private:
  std::string path_;
};

}  // namespace orvane::test
