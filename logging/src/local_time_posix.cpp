// Local time on POSIX systems: localtime_r is the thread-safe form.
#include "local_time.hpp"

namespace orvane::log::detail {

std::tm local_time(std::time_t t) noexcept {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace orvane::log::detail
