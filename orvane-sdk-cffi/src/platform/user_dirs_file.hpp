// Reading the XDG user-directory file ("user-dirs.dirs"), kept apart from the
// platform code so that it can be tested on any host.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace orvane::cffi::platform {

/// The directory that `text`, the content of a user-directory file, gives for
/// `key` (for example "XDG_DOCUMENTS_DIR"): a value "$HOME/..." is taken
/// relative to `home`, an absolute value as it stands, anything else is
/// ignored. The last valid line for the key wins; nothing when there is none.
std::optional<std::filesystem::path> user_dir_entry(std::string_view text, std::string_view key,
                                                    const std::filesystem::path& home);

/// True when `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes) noexcept;

}  // namespace orvane::cffi::platform
