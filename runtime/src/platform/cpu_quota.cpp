/*
 * Reads two numbers from the front of a view that shrinks as each part is consumed, so the checks
 * depend on their order.
 */
#include "platform/cpu_quota.hpp"

#include <charconv>
#include <cstdint>

namespace orvane::platform {

namespace {

// Moves text past the digits only on success; a number too large for 64 bits fails as well.
bool read_number(std::string_view& text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc{} || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

}  // namespace

std::size_t cpus_of_quota(std::string_view cpu_max) noexcept {
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  if (!read_number(cpu_max, quota)) return 0;  // "max": no limit
  if (cpu_max.empty() || cpu_max.front() != ' ') return 0;
  cpu_max.remove_prefix(1);
  if (!read_number(cpu_max, period) || period == 0 || quota == 0) return 0;
  // Only a single newline may follow the period: "150000 100000" passes and gives 1 + 1 = 2.
  if (!cpu_max.empty() && cpu_max != "\n") return 0;
  // A fraction of a CPU still lets one thread run.
  return static_cast<std::size_t>(quota / period + (quota % period != 0 ? 1 : 0));
}

}  // namespace orvane::platform
