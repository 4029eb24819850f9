// Helpers shared by the runtime tests: a value that records its destruction,
// bounded waits used only as safety nets, and ways to know that a task or a
// thread has reached the point where it waits.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvane/runtime/runtime.hpp"
#include "orvane/test/eventually.hpp"
#include "orvane/runtime/task.hpp"

namespace orvane::test {

using namespace std::chrono_literals;


/// The ids of the values destroyed so far, in order.
class DropLog {
 public:
  void record(int id) {
    std::lock_guard lock(mu_);
    ids_.push_back(id);
  }
  std::vector<int> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }
  std::size_t count(int id) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(ids_.begin(), ids_.end(), id));
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return ids_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> ids_;
};

/// A move-only value that logs its destruction (moved-from shells log nothing)
/// and may run a hook when it is destroyed, e.g. one that re-enters a channel.
class Probe {
 public:
  Probe(int id, std::shared_ptr<DropLog> log, std::function<void()> on_drop = {})
      : id_(id), log_(std::move(log)), on_drop_(std::move(on_drop)) {}
  Probe(Probe&& other) noexcept
      : id_(other.id_), log_(std::exchange(other.log_, nullptr)), on_drop_(std::exchange(other.on_drop_, nullptr)) {}
  Probe& operator=(Probe&& other) noexcept {
    if (this != &other) {
      drop();
      id_ = other.id_;
      log_ = std::exchange(other.log_, nullptr);
      on_drop_ = std::exchange(other.on_drop_, nullptr);
    }
    return *this;
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() { drop(); }

  int id() const noexcept { return id_; }

 private:
  void drop() {
    if (!log_) return;
    auto hook = std::exchange(on_drop_, nullptr);
    std::exchange(log_, nullptr)->record(id_);
    if (hook) hook();
  }

  int id_;
  std::shared_ptr<DropLog> log_;
  std::function<void()> on_drop_;
};

inline Task<void> nothing() { co_return; }

/// On a single-thread runtime: returns once every task spawned before the call
/// has run up to its next suspension point (the worker runs posts in order).
inline void settle(Runtime& single_thread_rt) { single_thread_rt.block_on(nothing()); }

inline pid_t this_tid() { return static_cast<pid_t>(::gettid()); }

/// True while the thread sleeps in the kernel. The tests call it only on a
/// thread whose sole way to sleep is the wait under test.
inline bool thread_sleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

/// A plain thread that publishes its id, then runs `fn`.
class HostThread {
 public:
  explicit HostThread(std::function<void()> fn)
      : thread_([this, fn = std::move(fn)] {
          tid_.store(this_tid());
          fn();
        }) {}
  HostThread(const HostThread&) = delete;
  ~HostThread() {
    if (thread_.joinable()) thread_.join();
  }
  /// Waits until the thread is parked in the wait that `fn` started.
  bool parked() const {
    return eventually([&] { return tid_.load() != 0 && thread_sleeps(tid_.load()); });
  }
  void join() { thread_.join(); }

 private:
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

}  // namespace orvane::test
