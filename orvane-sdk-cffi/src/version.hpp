// The library's version text and its packed form.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane::cffi {

inline constexpr std::string_view kVersionText = "0.17.14";

/// Up to four dot-separated pieces, each 0..255 (else 0), the first in the
/// lowest byte; missing pieces are 0.
std::int32_t packed_version(std::string_view text) noexcept;

}  // namespace orvane::cffi
