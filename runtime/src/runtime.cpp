// The runtime's scheduler (an Asio io_context run by named worker threads),
// the task state machine, the blocking pool and the thread-local runtime.

#include "orvane/runtime/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orvane/runtime/detail/cpu_relax.hpp"
#include "platform/thread_name.hpp"

namespace orvane {
namespace detail {

namespace {
thread_local TaskCore* t_core = nullptr;
thread_local std::uint64_t t_epoch = 0;
thread_local Runtime* t_runtime = nullptr;
thread_local bool t_drives = false;
thread_local const void* t_scheduler = nullptr;
// The next-task slot of the task step running on this worker, if any.
thread_local std::shared_ptr<TaskCore>* t_slot = nullptr;
}  // namespace

TaskCore* current_task_core() noexcept { return t_core; }
std::uint64_t current_task_epoch() noexcept { return t_epoch; }

/// Queues task runs on the io_context. Once closed, runs are dropped: the
/// tasks have been completed by the shutdown already.
class Scheduler {
 public:
  asio::io_context ioc;

  /// Most tasks a worker runs through its next-task slot in a row before the
  /// slot goes back to the shared queue, so that queued tasks and I/O on this
  /// worker are not held back by two tasks handing over to each other.
  static constexpr int kSlotBudget = 32;

  void post(std::shared_ptr<TaskCore> core) {
    posting_.fetch_add(1);
    if (!closed_.load()) {
      if (t_scheduler == this) {
        // Woken by a task step on one of our own workers: run next on this
        // thread, right after the current step, without going through the
        // shared queue (where another worker would be woken to take it, and a
        // producer and its consumer would hand over across threads).
        if (t_slot != nullptr && !*t_slot) {
          *t_slot = std::move(core);
        } else {
          defer_run(std::move(core));
        }
      } else {
        queued_.fetch_add(1, std::memory_order_release);
        posts_.fetch_add(1, std::memory_order_relaxed);
        asio::post(ioc, [this, core = std::move(core)]() mutable {
          queued_.fetch_sub(1, std::memory_order_relaxed);
          run_here(std::move(core));
        });
      }
    }
    posting_.fetch_sub(1);
  }

  /// A worker's loop. A worker whose last sleep was short (kShortSleep, the
  /// wake-up included) and was ended by a task run posted from another thread
  /// spins up to kWorkerSpin for the next such run before it sleeps again: a
  /// producer and a consumer on two threads then hand over without a sleep
  /// and a wake-up (two system calls, two context switches) per item. A spin
  /// that comes out empty keeps the next kSpinBackoff short sleeps from
  /// spinning, so a steady trickle slower than the spin costs little. A
  /// worker woken later, or by I/O, sleeps at once; I/O that becomes ready
  /// during a spin waits at most kWorkerSpin for the reactor.
  void work() {
    using Clock = std::chrono::steady_clock;
    bool spin = false;
    int backoff = 0;
    for (;;) {
      if (spin && queued_.load(std::memory_order_acquire) == 0) {
        const auto deadline = Clock::now() + kWorkerSpin;
        for (unsigned i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
          cpu_relax();
          if (i % 32 == 0 && (Clock::now() >= deadline || ioc.stopped())) {
            backoff = kSpinBackoff;
            break;
          }
        }
      }
      if (queued_.load(std::memory_order_acquire) != 0) {
        if (ioc.run_one() == 0) return;  // stopped
        continue;
      }
      const auto posts = posts_.load(std::memory_order_relaxed);
      const auto asleep = Clock::now();
      if (ioc.run_one() == 0) return;
      const bool short_handover =
          Clock::now() - asleep < kShortSleep && posts_.load(std::memory_order_relaxed) != posts;
      if (backoff > 0) {
        spin = false;
        if (short_handover) --backoff;
      } else {
        spin = short_handover;
      }
    }
  }

  /// Registers a new task; false once the runtime is shutting down.
  bool add_live(std::shared_ptr<TaskCore> core) {
    std::lock_guard lock(live_mu_);
    if (shutting_down_) return false;
    auto* key = core.get();
    live_.emplace(key, std::move(core));
    return true;
  }

  void remove_live(TaskCore* core) {
    std::shared_ptr<TaskCore> released;
    std::lock_guard lock(live_mu_);
    auto it = live_.find(core);
    if (it != live_.end()) {
      released = std::move(it->second);
      live_.erase(it);
    }
  }

  /// Stops admitting tasks and hands out those that have not completed.
  std::vector<std::shared_ptr<TaskCore>> take_live() {
    std::vector<std::shared_ptr<TaskCore>> out;
    std::lock_guard lock(live_mu_);
    shutting_down_ = true;
    for (auto& entry : live_) out.push_back(std::move(entry.second));
    live_.clear();
    return out;
  }

  /// Runs a task step on this worker, then whatever task the step woke first,
  /// up to the budget; a task still in the slot then goes to the queue.
  void run_here(std::shared_ptr<TaskCore> core) {
    std::shared_ptr<TaskCore> slot;
    struct SlotScope {
      Scheduler* self;
      std::shared_ptr<TaskCore>& slot;
      std::shared_ptr<TaskCore>* previous;
      ~SlotScope() {
        t_slot = previous;
        // Left over by the budget or an exception: never lost.
        if (slot) self->defer_run(std::move(slot));
      }
    } scope{this, slot, std::exchange(t_slot, &slot)};
    for (int budget = kSlotBudget;;) {
      core->run();
      if (!slot || --budget == 0) return;
      core = std::move(slot);
      slot.reset();
    }
  }

  /// Refuses further runs, then discards the queued ones.
  void close_and_drain() {
    closed_.store(true);
    while (posting_.load() != 0) std::this_thread::yield();
    ioc.restart();
    while (ioc.poll() != 0) {
    }
  }

 private:
  void defer_run(std::shared_ptr<TaskCore> core) {
    queued_.fetch_add(1, std::memory_order_release);
    asio::defer(ioc, [this, core = std::move(core)]() mutable {
      queued_.fetch_sub(1, std::memory_order_relaxed);
      run_here(std::move(core));
    });
  }

  static constexpr std::chrono::microseconds kWorkerSpin{10};
  static constexpr std::chrono::microseconds kShortSleep{50};
  static constexpr int kSpinBackoff = 16;

  std::atomic<int> posting_{0};
  std::atomic<std::int64_t> queued_{0};  // task runs queued on the io_context, not yet started
  std::atomic<std::uint64_t> posts_{0};  // task runs ever posted from other threads
  std::atomic<bool> closed_{false};
  // Every task that has not completed, held strongly so that a task waiting on
  // something that will never come is destroyed at shutdown, not leaked.
  std::mutex live_mu_;
  std::unordered_map<TaskCore*, std::shared_ptr<TaskCore>> live_;
  bool shutting_down_ = false;
};

class RuntimeShared {
 public:
  explicit RuntimeShared(Runtime::Options o) : options(std::move(o)), scheduler(std::make_shared<Scheduler>()) {}

  Runtime::Options options;
  std::shared_ptr<Scheduler> scheduler;
  std::vector<std::thread> workers;

  // Blocking pool: threads grow on demand up to the limit and exit when idle.
  std::mutex blocking_mu;
  std::condition_variable blocking_cv;
  std::deque<std::function<void()>> blocking_jobs;
  std::vector<std::thread> blocking_threads;
  std::size_t blocking_idle = 0;
  bool blocking_stop = false;
};

std::shared_ptr<Scheduler> scheduler_of(const std::shared_ptr<RuntimeShared>& shared) { return shared->scheduler; }

std::optional<std::string> describe_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return std::string(s);
  } catch (...) {
    return std::nullopt;
  }
}

void assert_may_block(const char* what) {
  if (t_drives) throw std::logic_error(std::string(what) + " would block a thread that drives a runtime");
}

// ---- TaskCore

TaskCore::TaskCore(std::shared_ptr<Scheduler> scheduler, log::SpanRef span)
    : state_(pack(0, kScheduled)), scheduler_(std::move(scheduler)), span_(std::move(span)) {}

TaskCore::~TaskCore() = default;

bool TaskCore::finished() const noexcept { return phase_of(state_.load(std::memory_order_acquire)) == kComplete; }

void TaskCore::wake(std::uint64_t epoch) {
  auto s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (epoch_of(s) != epoch) return;
    switch (phase_of(s)) {
      case kIdle:
        if (state_.compare_exchange_weak(s, pack(epoch, kScheduled), std::memory_order_acq_rel)) {
          scheduler_->post(shared_from_this());
          return;
        }
        break;
      case kRunning:
        if (state_.compare_exchange_weak(s, pack(epoch, kNotified), std::memory_order_acq_rel)) return;
        break;
      default:
        return;
    }
  }
}

void TaskCore::request_abort() {
  // Sequentially consistent with run(): either run sees the flag, or this sees
  // the run and makes it run again; release/acquire alone allows both to miss.
  abort_requested_.store(true, std::memory_order_seq_cst);
  auto s = state_.load(std::memory_order_seq_cst);
  for (;;) {
    switch (phase_of(s)) {
      case kIdle:
        if (state_.compare_exchange_weak(s, pack(epoch_of(s), kScheduled), std::memory_order_acq_rel)) {
          scheduler_->post(shared_from_this());
          return;
        }
        break;
      case kRunning:
        if (state_.compare_exchange_weak(s, pack(epoch_of(s), kNotified), std::memory_order_acq_rel)) return;
        break;
      default:
        return;
    }
  }
}

void TaskCore::run() {
  auto s = state_.load(std::memory_order_acquire);
  std::uint64_t epoch;
  for (;;) {
    if (phase_of(s) != kScheduled) return;  // completed by a shutdown meanwhile
    epoch = epoch_of(s) + 1;
    if (state_.compare_exchange_weak(s, pack(epoch, kRunning), std::memory_order_seq_cst)) break;
  }

  if (abort_requested_.load(std::memory_order_seq_cst)) {
    {
      log::SpanGuard span(log::SpanGuard::Borrowed{span_});
      cancel();
    }
    complete();
    return;
  }

  bool done;
  {
    TaskCore* prev_core = std::exchange(t_core, this);
    std::uint64_t prev_epoch = std::exchange(t_epoch, epoch);
    log::SpanGuard span(log::SpanGuard::Borrowed{span_});
    done = resume_frames();
    t_core = prev_core;
    t_epoch = prev_epoch;
  }
  if (done) {
    {
      log::SpanGuard span(log::SpanGuard::Borrowed{span_});
      finish();
    }
    complete();
    return;
  }

  s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (phase_of(s) == kRunning) {
      if (state_.compare_exchange_weak(s, pack(epoch, kIdle), std::memory_order_acq_rel)) return;
    } else {  // woken while running: run again
      if (state_.compare_exchange_weak(s, pack(epoch, kScheduled), std::memory_order_acq_rel)) {
        scheduler_->post(shared_from_this());
        return;
      }
    }
  }
}

void TaskCore::shutdown() {
  auto s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (phase_of(s) == kComplete) return;
    if (state_.compare_exchange_weak(s, pack(epoch_of(s) + 1, kComplete), std::memory_order_acq_rel)) break;
  }
  log::SpanGuard span(log::SpanGuard::Borrowed{span_});
  cancel();
}

void TaskCore::complete() {
  auto s = state_.load(std::memory_order_acquire);
  state_.store(pack(epoch_of(s) + 1, kComplete), std::memory_order_release);
  scheduler_->remove_live(this);
}

}  // namespace detail

// ---- Waker

void Waker::wake() const {
  if (core_) core_->wake(epoch_);
}

Waker current_waker(std::coroutine_handle<> suspended) {
  auto* core = detail::t_core;
  if (core == nullptr) throw std::logic_error("a runtime primitive was awaited outside of a spawned task");
  core->set_resume_point(suspended);
  return Waker(core->shared_from_this(), detail::t_epoch);
}

bool in_task() noexcept { return detail::t_core != nullptr; }

// ---- Runtime

Runtime::Runtime(Options options) : shared_(std::make_shared<detail::RuntimeShared>(std::move(options))) {
  auto& o = shared_->options;
  if (o.worker_threads == 0) o.worker_threads = 1;
  if (o.blocking_threads == 0) o.blocking_threads = 1;
  auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      shared_->scheduler->ioc.get_executor());
  for (std::size_t i = 0; i < o.worker_threads; ++i) {
    std::string name = o.worker_threads == 1 ? o.name : o.name + "-" + std::to_string(i);
    shared_->workers.emplace_back([this, name, work] {
      platform::set_current_thread_name(name);
      detail::t_runtime = this;
      detail::t_drives = true;
      detail::t_scheduler = shared_->scheduler.get();
      shared_->scheduler->work();
      detail::t_drives = false;
      detail::t_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() {
  auto& s = *shared_;
  s.scheduler->ioc.stop();
  for (auto& t : s.workers) t.join();

  // Destroying one task's frames may drop channels that other tasks wait on;
  // those wakes are discarded because every task ends here.
  auto pending = s.scheduler->take_live();
  for (auto& core : pending) core->shutdown();
  pending.clear();
  s.scheduler->close_and_drain();

  {
    std::lock_guard lock(s.blocking_mu);
    s.blocking_stop = true;
  }
  s.blocking_cv.notify_all();
  for (auto& t : s.blocking_threads) t.join();
}

void Runtime::spawn_core(std::shared_ptr<detail::TaskCore> core) {
  auto& scheduler = *shared_->scheduler;
  if (!scheduler.add_live(core)) {
    core->shutdown();
    return;
  }
  scheduler.post(std::move(core));
}

void Runtime::post_blocking(std::function<void()> job) {
  auto& s = *shared_;
  std::lock_guard lock(s.blocking_mu);
  if (s.blocking_stop) return;
  s.blocking_jobs.push_back(std::move(job));
  // An idle thread that was notified but has not woken yet still counts as
  // idle: only as many jobs as idle threads may wait for one.
  if (s.blocking_jobs.size() <= s.blocking_idle) {
    s.blocking_cv.notify_one();
    return;
  }
  if (s.blocking_threads.size() < s.options.blocking_threads) {
    s.blocking_threads.emplace_back([this] {
      auto& sh = *shared_;
      platform::set_current_thread_name(sh.options.name + "-blk");
      detail::t_runtime = this;
      std::unique_lock lk(sh.blocking_mu);
      for (;;) {
        ++sh.blocking_idle;
        sh.blocking_cv.wait(lk, [&] { return sh.blocking_stop || !sh.blocking_jobs.empty(); });
        --sh.blocking_idle;
        if (sh.blocking_jobs.empty()) return;  // stopping and drained
        auto next = std::move(sh.blocking_jobs.front());
        sh.blocking_jobs.pop_front();
        lk.unlock();
        next();
        next = nullptr;
        lk.lock();
      }
    });
  }
}

const std::string& Runtime::name() const noexcept { return shared_->options.name; }
asio::io_context& Runtime::io_context() noexcept { return shared_->scheduler->ioc; }
Runtime* Runtime::current() noexcept { return detail::t_runtime; }
bool Runtime::current_thread_drives_runtime() noexcept { return detail::t_drives; }

Runtime::EnterGuard::EnterGuard(Runtime& rt) : previous_(std::exchange(detail::t_runtime, &rt)) {}
Runtime::EnterGuard::~EnterGuard() { detail::t_runtime = previous_; }

}  // namespace orvane
