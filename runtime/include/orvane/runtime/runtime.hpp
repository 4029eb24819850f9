// Runtime: a pool of named worker threads that run spawned tasks, a pool of
// threads for blocking work, and the thread-local notion of the "current"
// runtime that spawn() and actor creation use.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "orvane/runtime/detail/task_core.hpp"
#include "orvane/runtime/join_handle.hpp"
#include "orvane/runtime/stop_signal.hpp"
#include "orvane/runtime/task.hpp"

namespace asio {
class io_context;
}

namespace orvane {

namespace detail {

class RuntimeShared;

/// A job for the blocking pool: `run` does it, `cancel` ends its handle's
/// wait when it is dropped unrun at shutdown.
struct BlockingJob {
  std::function<void()> run;
  std::function<void()> cancel;
  bool abandonable = false;
};

/// A spawned coroutine task: owns the root frame and the outcome slot.
template <class T>
class SpawnedTask final : public TaskCore {
 public:
  SpawnedTask(std::shared_ptr<Scheduler> scheduler, log::SpanRef span, Task<T> task,
              std::shared_ptr<JoinState<T>> join)
      : TaskCore(std::move(scheduler), std::move(span)), task_(std::move(task)), join_(std::move(join)) {
    resume_point_ = task_.handle();
  }

 protected:
  bool resume_frames() override {
    resume_point_.resume();
    return task_.handle().done();
  }
  void finish() override {
    auto& promise = task_.handle().promise();
    if (promise.exception) {
      auto message = describe(promise.exception);
      task_.reset();
      join_->complete(err(JoinError(JoinError::Kind::Panicked, std::move(message))));
      return;
    }
    if constexpr (std::is_void_v<T>) {
      task_.reset();
      join_->complete(JoinResult<void>());
    } else {
      JoinResult<T> result(promise.take());
      task_.reset();
      join_->complete(std::move(result));
    }
  }
  void cancel() override {
    task_.reset();
    join_->complete(err(JoinError(JoinError::Kind::Cancelled)));
  }

 private:
  static std::optional<std::string> describe(const std::exception_ptr& e);

  Task<T> task_;
  std::shared_ptr<JoinState<T>> join_;
};

std::optional<std::string> describe_exception(const std::exception_ptr& e);

template <class T>
std::optional<std::string> SpawnedTask<T>::describe(const std::exception_ptr& e) {
  return describe_exception(e);
}

}  // namespace detail

class Runtime {
 public:
  struct Options {
    /// Worker thread name (a number is appended when there are several workers).
    std::string name = "orvane-rt";
    std::size_t worker_threads = 1;
    /// Upper bound on threads running blocking work at once.
    std::size_t blocking_threads = 8;
  };

  explicit Runtime(Options options);
  /// Raises the stop signal, stops the workers, then destroys every task that
  /// has not finished (its join handle reports it cancelled) and waits for
  /// running blocking work, except abandonable jobs (see spawn_abandonable).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Spawns a task on this runtime. `span` is entered around each resumption.
  template <class T>
  JoinHandle<T> spawn(Task<T> task, log::SpanRef span = nullptr);

  /// Runs `fn` on the blocking pool; its result arrives through the join handle.
  /// Throws std::system_error, with `fn` dropped, when the pool has no thread
  /// yet and the system refuses one.
  template <class F>
  auto spawn_blocking(F fn) -> JoinHandle<std::invoke_result_t<F&>>;

  /// Like spawn_blocking, for a job that may block without bound in the
  /// kernel (a file on a file system that stopped answering). The shutdown
  /// does not wait for it: running, it is left to end on its own, its outcome
  /// dropped; still queued, it is dropped and its handle reports it cancelled.
  /// So `fn` must own everything it uses, and no runtime is current while it
  /// runs.
  template <class F>
  auto spawn_abandonable(F fn) -> JoinHandle<std::invoke_result_t<F&>>;

  /// Raises the stop signal: the owner is about to shut the runtime down, and
  /// waits on work that may never end (join_unless_stopped) give up.
  void request_stop();
  /// The signal that request_stop and the shutdown raise.
  const std::shared_ptr<StopSignal>& stop_signal() const noexcept;

  /// Runs a task to its end from a thread outside the runtime; exceptions propagate.
  template <class T>
  T block_on(Task<T> task);

  /// While alive, this thread treats the runtime as current (spawn() uses it),
  /// without becoming one of its workers.
  class EnterGuard {
   public:
    explicit EnterGuard(Runtime& rt);
    ~EnterGuard();
    EnterGuard(const EnterGuard&) = delete;
    EnterGuard& operator=(const EnterGuard&) = delete;

   private:
    Runtime* previous_;
  };
  EnterGuard enter() { return EnterGuard(*this); }

  const std::string& name() const noexcept;
  asio::io_context& io_context() noexcept;

  /// The runtime current on this thread (worker, blocking thread or entered), or null.
  static Runtime* current() noexcept;
  /// True on a thread that runs tasks of some runtime.
  static bool current_thread_drives_runtime() noexcept;

 private:
  void spawn_core(std::shared_ptr<detail::TaskCore> core);
  /// Queues a job for the blocking pool; false once the runtime is shutting
  /// down. Throws std::system_error, with the job dropped, when the pool has
  /// no thread yet and the system refuses one.
  bool post_blocking(detail::BlockingJob job);

  template <class F>
  auto spawn_blocking_job(F fn, bool abandonable) -> JoinHandle<std::invoke_result_t<F&>>;

  std::shared_ptr<detail::RuntimeShared> shared_;
};

/// Spawns on the current runtime; a programming error (std::logic_error) where none is current.
template <class T>
JoinHandle<T> spawn(Task<T> task, log::SpanRef span = nullptr) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) throw std::logic_error("spawn called outside of a runtime");
  return rt->spawn(std::move(task), std::move(span));
}

template <class F>
auto spawn_blocking(F fn) -> JoinHandle<std::invoke_result_t<F&>> {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) throw std::logic_error("spawn_blocking called outside of a runtime");
  return rt->spawn_blocking(std::move(fn));
}

/// spawn_abandonable on the current runtime.
template <class F>
auto spawn_abandonable(F fn) -> JoinHandle<std::invoke_result_t<F&>> {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) throw std::logic_error("spawn_abandonable called outside of a runtime");
  return rt->spawn_abandonable(std::move(fn));
}

namespace detail {
std::shared_ptr<Scheduler> scheduler_of(const std::shared_ptr<RuntimeShared>& shared);
}

template <class T>
JoinHandle<T> Runtime::spawn(Task<T> task, log::SpanRef span) {
  auto join = std::make_shared<detail::JoinState<T>>();
  auto core = std::make_shared<detail::SpawnedTask<T>>(detail::scheduler_of(shared_), std::move(span),
                                                       std::move(task), join);
  JoinHandle<T> handle(join, core);
  spawn_core(std::move(core));
  return handle;
}

template <class F>
auto Runtime::spawn_blocking(F fn) -> JoinHandle<std::invoke_result_t<F&>> {
  return spawn_blocking_job(std::move(fn), false);
}

template <class F>
auto Runtime::spawn_abandonable(F fn) -> JoinHandle<std::invoke_result_t<F&>> {
  return spawn_blocking_job(std::move(fn), true);
}

template <class F>
auto Runtime::spawn_blocking_job(F fn, bool abandonable) -> JoinHandle<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto join = std::make_shared<detail::JoinState<R>>();
  detail::BlockingJob job;
  job.run = [fn = std::move(fn), join]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        join->complete(JoinResult<void>());
      } else {
        join->complete(JoinResult<R>(fn()));
      }
    } catch (...) {
      join->complete(err(JoinError(JoinError::Kind::Panicked, detail::describe_exception(std::current_exception()))));
    }
  };
  job.cancel = [join] { join->complete(err(JoinError(JoinError::Kind::Cancelled))); };
  job.abandonable = abandonable;
  const bool queued = post_blocking(std::move(job));
  // Refused while the runtime shuts down: the job never runs, and whoever
  // waits for it must not wait for good.
  if (!queued) join->complete(err(JoinError(JoinError::Kind::Cancelled)));
  return JoinHandle<R>(join, {});
}

template <class T>
T Runtime::block_on(Task<T> task) {
  detail::assert_may_block("Runtime::block_on");
  // The task's exception, if any, is carried out as a value and rethrown here.
  auto wrapper = [](Task<T> t) -> Task<std::pair<std::exception_ptr, std::optional<std::conditional_t<std::is_void_v<T>, char, T>>>> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        co_return {nullptr, char{}};
      } else {
        co_return {nullptr, co_await std::move(t)};
      }
    } catch (...) {
      co_return {std::current_exception(), std::nullopt};
    }
  };
  auto outcome = spawn(wrapper(std::move(task))).wait();
  if (!outcome.ok()) throw std::runtime_error("block_on: the task was cancelled");
  auto [error, value] = std::move(outcome).value();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace orvane
