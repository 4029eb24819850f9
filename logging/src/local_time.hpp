// Broken-down local time; one implementation file per platform.
#pragma once

#include <ctime>

namespace orvane::log::detail {

std::tm local_time(std::time_t t) noexcept;

}  // namespace orvane::log::detail
