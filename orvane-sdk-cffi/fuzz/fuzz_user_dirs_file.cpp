// Reads arbitrary bytes as a user-directory file: the documents entry must
// come back as a path under the home directory or an absolute one, or not at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/user_dirs_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path home = "/home/user";
  const auto documents = orvane::cffi::platform::user_dir_entry(text, "XDG_DOCUMENTS_DIR", home);
  if (documents && !documents->is_absolute()) std::abort();
  (void)orvane::cffi::platform::is_utf8(text);
  return 0;
}
