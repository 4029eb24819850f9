// Local time on Windows: localtime_s is the thread-safe form.
#include "local_time.hpp"

namespace orvane::log::detail {

std::tm local_time(std::time_t t) noexcept {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

}  // namespace orvane::log::detail
