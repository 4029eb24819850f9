// Private network namespaces for tests: whether the calling thread has one,
// the `ip` tool run inside it, and a thread that lives in a namespace of its
// own and runs jobs there (the far side of a veth pair). Namespaces are per
// thread, so the host's own network is never touched.
#pragma once

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace orvane::sensor_config::test {

inline ino_t netns_of(const char* path) {
  struct stat s{};
  return ::stat(path, &s) == 0 ? s.st_ino : 0;
}

/// True when this thread has a network namespace of its own, apart from the
/// process's main thread (which stays in the host's).
inline bool in_private_netns() {
  const ino_t mine = netns_of("/proc/thread-self/ns/net");
  return mine != 0 && mine != netns_of("/proc/self/ns/net");
}

inline std::string ip_tool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

/// Runs `ip` with the arguments; only ever called inside a private namespace.
inline bool ip(const std::string& args) {
  if (!in_private_netns()) return false;
  return std::system((ip_tool() + " " + args + " >/dev/null 2>&1").c_str()) == 0;
}

/// A thread in a network namespace of its own that runs the jobs handed to it.
class NamespaceThread {
 public:
  NamespaceThread() {
    std::promise<std::string> started;
    auto result = started.get_future();
    thread_ = std::thread([this, &started] { loop(started); });
    error_ = result.get();
  }
  ~NamespaceThread() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  /// Empty when the thread has its namespace.
  const std::string& error() const { return error_; }
  /// The thread's id, which names its namespace to `ip ... netns`.
  pid_t tid() const { return tid_; }

  /// Runs `job` on the thread and waits for it.
  void run(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto finished = task.get_future();
    {
      std::lock_guard lock(mu_);
      job_ = std::move(task);
    }
    cv_.notify_all();
    finished.get();
  }

 private:
  void loop(std::promise<std::string>& started) {
    if (::unshare(CLONE_NEWNET) != 0 || !in_private_netns()) {
      started.set_value(std::string("cannot create a network namespace: ") + std::strerror(errno));
      return;
    }
    tid_ = ::gettid();
    started.set_value({});
    for (;;) {
      std::packaged_task<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_ || job_.valid(); });
        if (!job_.valid()) return;
        job = std::move(job_);
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::packaged_task<void()> job_;
  bool done_ = false;
  pid_t tid_ = 0;
  std::string error_;
  std::thread thread_;
};

}  // namespace orvane::sensor_config::test
