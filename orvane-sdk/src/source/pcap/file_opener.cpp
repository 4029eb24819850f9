// Which function opens a capture file: the system's, or one a test put in its
// place to hold the open up as a file system that stopped answering would.
#include <atomic>

#include "orvane/source/pcap/byte_source.hpp"

namespace orvane {

namespace {
std::atomic<FileOpener> file_opener{nullptr};
}  // namespace

Result<std::unique_ptr<ByteSource>, IoError> open_file_source(const std::filesystem::path& path) {
  if (auto opener = file_opener.load()) return opener(path);
  return open_system_file(path);
}

void testing::set_file_opener(FileOpener opener) noexcept { file_opener.store(opener); }

}  // namespace orvane
