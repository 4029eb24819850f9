/*
 * Serves capture bytes from memory through the same read and seek calls as a file, and turns paths
 * into UTF-8 text.
 */
#include <algorithm>
#include <cstring>

#include "orvane/source/pcap/byte_source.hpp"

namespace orvane {

Result<std::size_t, IoError> MemorySource::read(std::span<std::uint8_t> out) {
  if (position_ >= bytes_.size()) return std::size_t{0};
  const std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - position_);
  if (n > 0) std::memcpy(out.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

Result<void, IoError> MemorySource::seek(std::uint64_t offset) {
  // Offsets beyond the end are accepted; the next read then returns zero.
  position_ = offset;
  return {};
}

std::string display_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace orvane
