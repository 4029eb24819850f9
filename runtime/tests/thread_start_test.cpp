// Starting the library's threads as the process's thread list shows them: a
// runtime's workers are there by name once it exists; a worker the system
// will not start makes the runtime's constructor throw, with no thread of it
// left behind; a thread for blocking work it will not start leaves the job to
// the threads there are, or, with none, hands it back with the error; helpers
// of the parallel pool it will not start leave the pool smaller, with every
// element still done. Linux only: the thread list comes from /proc and the
// refusal from a limit on the number of processes a user may run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "orvane/runtime/available_parallelism.hpp"
#include "orvane/runtime/parallel.hpp"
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

/// Whether, within 10 s, no thread whose name starts with `name` is listed:
/// a joined thread can stay listed for a moment after its join returns.
bool none_left_named(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count_named(name) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A name of its own each round: the last round's workers may still be listed.
TEST(ThreadStart, EveryRuntimeWorkerShowsItsNameOnceTheRuntimeExists) {
  for (int round = 0; round < 20; ++round) {
    const std::string name = "sc" + std::to_string(round);
    Runtime rt(Runtime::Options{name, 6});
    EXPECT_EQ(count_named(name + "-"), 6u) << "round " << round;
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
constexpr int kPassed = 0, kFailed = 3, kSetupFailed = 5, kUserNotChanged = 6;

/// A user nothing else runs as, so that the child's limit is its own: one of
/// its own for this process, should another tree run these tests meanwhile.
uid_t idle_user() { return static_cast<uid_t>(40000 + getpid() % 20000); }

/// Runs `body` in a child process that may start `more` threads, and expects
/// it to end with kPassed. The limit binds neither root nor a holder of its
/// capabilities, so the child becomes an unprivileged user for it; where it
/// cannot (not root, or a user namespace without that user), the test is
/// skipped.
void expect_passes_with_more_threads(int more, int (*body)()) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as a user the limit binds";
  const uid_t user = idle_user();
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int code = kUserNotChanged;
    if (setgid(user) == 0 && setuid(user) == 0) {
      const int running = tasks_of_user(getuid());
      const rlimit limit{static_cast<rlim_t>(running + more), static_cast<rlim_t>(running + more)};
      code = running >= 1 && setrlimit(RLIMIT_NPROC, &limit) == 0 ? body() : kSetupFailed;
    }
    // _exit: the child runs no exit handlers (a leak checker's would need a thread).
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WEXITSTATUS(status) == kUserNotChanged) GTEST_SKIP() << "the child could not become another user here";
  EXPECT_EQ(WEXITSTATUS(status), kPassed);
}

// Six workers fail on a later one: without the join of the started workers,
// dropping them unjoined ends the child with SIGABRT.
TEST(ThreadStart, AWorkerTheSystemRefusesMakesTheRuntimeThrow) {
  expect_passes_with_more_threads(2, [] {
    try {
      Runtime rt(Runtime::Options{"refused", 6});
      return kFailed;
    } catch (const std::system_error&) {
      return none_left_named("refused") ? kPassed : kFailed;
    }
  });
}

// Room for the worker and one blocking thread: the second job, which would
// need a thread of its own, waits for that one instead of failing.
TEST(ThreadStart, ABlockingJobTheSystemGivesNoThreadOfItsOwnWaitsForOneThereIs) {
  expect_passes_with_more_threads(2, [] {
    Runtime rt(Runtime::Options{"blocking", 1, 2});
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    auto first = rt.spawn_blocking([opened] {
      opened.wait();
      return 1;
    });
    try {
      auto second = rt.spawn_blocking([] { return 2; });
      gate.set_value();
      const bool both = first.wait().value() == 1 && second.wait().value() == 2;
      return both && count_named("blocking-blk") == 1 ? kPassed : kFailed;
    } catch (const std::system_error&) {
      gate.set_value();
      return kFailed;
    }
  });
}

// Room for the worker only: the job is refused, and what it holds is let go
// at once rather than when the runtime ends.
TEST(ThreadStart, ABlockingJobTheSystemGivesNoThreadAtAllIsHandedBack) {
  expect_passes_with_more_threads(1, [] {
    Runtime rt(Runtime::Options{"blocking", 1, 2});
    auto held = std::make_shared<int>(0);
    try {
      (void)rt.spawn_blocking([held] { return *held; });
      return kFailed;
    } catch (const std::system_error&) {
      return held.use_count() == 1 ? kPassed : kFailed;
    }
  });
}

// The pool is made by the child's first parallel map, under the limit.
TEST(ThreadStart, HelpersTheSystemRefusesLeaveTheParallelPoolSmaller) {
  if (available_parallelism() < 3) GTEST_SKIP() << "needs a pool of at least 3 helpers";
  expect_passes_with_more_threads(2, [] {
    std::vector<int> in(1000);
    for (int i = 0; i < 1000; ++i) in[static_cast<std::size_t>(i)] = i;
    const auto out = parallel_map(in, [](int x) { return 2 * x; });
    for (int i = 0; i < 1000; ++i) {
      if (out[static_cast<std::size_t>(i)] != 2 * i) return kFailed;
    }
    return parallel_pool_size() < available_parallelism() ? kPassed : kFailed;
  });
}

}  // namespace
}  // namespace orvane
