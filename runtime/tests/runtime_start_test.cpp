// Starting a runtime as the process's thread list shows it: its workers are
// there by name once the runtime exists, and a worker the system will not
// start makes the constructor throw, with no thread of it left behind.
// Linux only: the thread list comes from /proc and the refusal from a limit
// on the number of processes a user may run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "orvane/runtime/runtime.hpp"

namespace orvane {
namespace {

/// The names of the calling process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (const dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(tasks);
  return names;
}

std::size_t count_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& shown : thread_names()) n += shown.rfind(name, 0) == 0 ? 1 : 0;
  return n;
}

TEST(RuntimeStart, EveryWorkerShowsItsNameOnceTheRuntimeExists) {
  for (int round = 0; round < 20; ++round) {
    Runtime rt(Runtime::Options{"start-check", 6});
    EXPECT_EQ(count_named("start-check-"), 6u) << "round " << round;
  }
}

/// Tasks (threads included) of every process of the real user `uid`.
int tasks_of_user(uid_t uid) {
  int n = 0;
  DIR* procs = opendir("/proc");
  if (procs == nullptr) return -1;
  while (const dirent* p = readdir(procs)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + p->d_name + "/task";
    DIR* tasks = opendir(dir.c_str());
    if (tasks == nullptr) continue;
    while (const dirent* t = readdir(tasks)) {
      if (t->d_name[0] == '.') continue;
      std::ifstream status(dir + "/" + t->d_name + "/status");
      std::string line;
      while (std::getline(status, line)) {
        unsigned real = 0;
        if (std::sscanf(line.c_str(), "Uid: %u", &real) == 1) {
          n += real == uid ? 1 : 0;
          break;
        }
      }
    }
    closedir(tasks);
  }
  closedir(procs);
  return n;
}

// The child's exit codes.
constexpr int kThrew = 0, kNoFailure = 3, kThreadsLeft = 4, kSetupFailed = 5;

// In a child process that may start two more threads: a runtime of six
// workers must fail on a later one, throwing a system error, and leave none of
// its threads. Without the join of the started workers, dropping them
// unjoined ends the child with SIGABRT.
int start_beyond_the_limit() {
  // The limit binds neither root nor a holder of its capabilities: the child
  // becomes the unprivileged user for it.
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return kSetupFailed;
  const int running = tasks_of_user(getuid());
  if (running < 1) return kSetupFailed;
  const rlimit limit{static_cast<rlim_t>(running + 2), static_cast<rlim_t>(running + 2)};
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) return kSetupFailed;
  try {
    Runtime rt(Runtime::Options{"refused", 6});
    return kNoFailure;
  } catch (const std::system_error&) {
    return count_named("refused") == 0 ? kThrew : kThreadsLeft;
  }
}

TEST(RuntimeStart, AWorkerTheSystemRefusesMakesTheConstructorThrow) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as a user the limit binds";
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  // _exit: the child runs no exit handlers (a leak checker's would need a thread).
  if (child == 0) _exit(start_beyond_the_limit());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), kThrew);
}

}  // namespace
}  // namespace orvane
