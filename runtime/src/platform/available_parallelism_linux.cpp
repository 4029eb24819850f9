#include "orvane/runtime/available_parallelism.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/cpu_quota.hpp"

namespace orvane {

namespace {

struct CpuSetFree {
  void operator()(cpu_set_t* set) const noexcept { CPU_FREE(set); }
};

std::size_t affinity_cpus() noexcept {
  // The set must cover every CPU the kernel knows; grow it until it does.
  for (int n = CPU_SETSIZE; n <= (1 << 20); n *= 2) {
    std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(n));
    if (!set) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(n);
    if (sched_getaffinity(0, bytes, set.get()) == 0) return static_cast<std::size_t>(CPU_COUNT_S(bytes, set.get()));
    if (errno != EINVAL) return 0;
  }
  return 0;
}

// The tightest cgroup v2 CPU limit on the way from this process's group up
// to the root; 0 when none is set or the groups cannot be read.
std::size_t quota_cpus() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  std::string path;
  while (std::getline(groups, line)) {
    if (line.rfind("0::", 0) == 0) {
      path = line.substr(3);
      break;
    }
  }
  if (path.empty() || path.front() != '/') return 0;
  std::size_t tightest = 0;
  for (;;) {
    std::ifstream file("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max");
    std::string text;
    if (file && std::getline(file, text)) {
      const std::size_t cpus = platform::cpus_of_quota(text);
      if (cpus != 0 && (tightest == 0 || cpus < tightest)) tightest = cpus;
    }
    if (path == "/") break;
    const auto slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return tightest;
}

}  // namespace

std::size_t available_parallelism() noexcept {
  std::size_t cpus = affinity_cpus();
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  try {
    const std::size_t quota = quota_cpus();
    if (quota != 0 && (cpus == 0 || quota < cpus)) cpus = quota;
  } catch (...) {
    // Unreadable groups leave the affinity's answer.
  }
  return cpus;
}

}  // namespace orvane
