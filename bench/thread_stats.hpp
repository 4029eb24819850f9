// The CPU time, run-queue wait and runs of named threads of the benchmark's
// own process, from the scheduler's per-thread statistics (Linux), and the
// CPU time and sleeps of a thread or the whole process (getrusage). A
// figure per packet from these hardly depends on the machine's load, where
// a rate does.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvane::bench {

/// The user + system time of the calling thread (RUSAGE_THREAD) or the whole process (RUSAGE_SELF).
inline std::uint64_t rusage_us(int who) {
  rusage u{};
  ::getrusage(who, &u);
  const auto us = [](const timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000 + static_cast<std::uint64_t>(t.tv_usec);
  };
  return us(u.ru_utime) + us(u.ru_stime);
}

/// How often the calling thread (RUSAGE_THREAD) or the whole process (RUSAGE_SELF) went to sleep.
inline std::uint64_t voluntary_switches(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<std::uint64_t>(u.ru_nvcsw);
}

/// What the scheduler counted for a set of threads: time on a processor, time
/// runnable but waiting for one, and how often they were put on one.
struct SchedTotals {
  std::uint64_t cpu_ns = 0;
  std::uint64_t runq_ns = 0;
  std::uint64_t runs = 0;
  SchedTotals operator-(const SchedTotals& o) const { return {cpu_ns - o.cpu_ns, runq_ns - o.runq_ns, runs - o.runs}; }
  SchedTotals operator+(const SchedTotals& o) const { return {cpu_ns + o.cpu_ns, runq_ns + o.runq_ns, runs + o.runs}; }
};

inline SchedTotals sched_totals(const std::vector<pid_t>& threads) {
  SchedTotals total;
  for (auto tid : threads) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    std::uint64_t cpu = 0, runq = 0, runs = 0;
    stat >> cpu >> runq >> runs;
    total.cpu_ns += cpu;
    total.runq_ns += runq;
    total.runs += runs;
  }
  return total;
}

/// The threads of this process whose name `keep` accepts.
template <class Keep>
std::vector<pid_t> threads_where(Keep keep) {
  std::vector<pid_t> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (keep(line)) found.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return found;
}

/// The threads of this process with the given name.
inline std::vector<pid_t> threads_named(const std::string& name) {
  return threads_where([&](const std::string& n) { return n == name; });
}

}  // namespace orvane::bench
