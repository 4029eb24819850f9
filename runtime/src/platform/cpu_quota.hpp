// Reading a Linux control group's CPU limit, kept apart from the system calls
// so that every build can check it.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::platform {

/// The whole CPUs a cgroup v2 `cpu.max` line ("quota period", or "max
/// period" for none) allows, rounded up; 0 for no limit or a line it cannot read.
std::size_t cpus_of_quota(std::string_view cpu_max) noexcept;

}  // namespace orvane::platform
