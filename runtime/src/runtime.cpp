// The runtime's scheduler (an Asio io_context run by named worker threads),
// the task state machine, the blocking pool and the thread-local runtime.

#include "orvane/runtime/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orvane/runtime/detail/cpu_relax.hpp"
#include "orvane/runtime/detail/frame_pool.hpp"
#include "orvane/runtime/module_pin.hpp"
#include "platform/thread_name.hpp"

namespace orvane {
namespace detail {

namespace {
// The owning reference of the task being resumed, if any: its wakers copy it,
// which costs one increment, where shared_from_this would lock a weak reference.
thread_local const std::shared_ptr<TaskCore>* t_owner = nullptr;
thread_local std::uint64_t t_epoch = 0;
thread_local Runtime* t_runtime = nullptr;
thread_local bool t_drives = false;
thread_local const void* t_scheduler = nullptr;
// The next-task slot of the task step running on this worker, if any.
thread_local std::shared_ptr<TaskCore>* t_slot = nullptr;
// The wakes of other runtimes' tasks this worker holds until its task step ends
// (or, as the only worker of its runtime, until it runs dry).
thread_local std::vector<std::shared_ptr<TaskCore>>* t_held = nullptr;
// Set while a step runs host code (HostCallScope).
thread_local bool t_host_call = false;
}  // namespace

TaskCore* current_task_core() noexcept { return t_owner != nullptr ? t_owner->get() : nullptr; }

void set_send_wake_room(std::size_t room) noexcept {
  if (auto* core = current_task_core()) core->set_send_wake_room(room);
}
std::uint64_t current_task_epoch() noexcept { return t_epoch; }

/// Runs tasks on the workers. Runs woken on one of its own workers stay on
/// that worker (its next-task slot, then its own queue, in order); runs woken
/// from any other thread go to the inbox, which the workers drain between the
/// io_context's handlers. Once closed, runs are dropped: the tasks have been
/// completed by the shutdown already.
///
/// A pipeline of tasks that wake each other thus runs on the worker its first
/// run came to, with its data in that core's caches, instead of waking idle
/// workers one hand-over at a time (with four workers a paced replay took a
/// fifth to a third more CPU than with one). Other workers take what comes in from other threads, and a
/// worker takes the inbox's oldest run between its own, so a busy worker does
/// not leave runs from outside waiting. A step about to run host code hands
/// its worker's own queue to the inbox, where an idle worker takes it, and
/// what the host code wakes goes there at once (HostCallScope): a host that
/// blocks holds up only the task in the slot.
///
/// A worker holds the wakes its task steps give tasks of other runtimes and
/// hands them over together: at the end of each step, and on a runtime with
/// a single worker (the sources' runtimes) only once it has no work of its
/// own at hand (or after kHeldRounds rounds), so that a burst of packets that
/// wakes every parser costs one hand-over, not one per parser and packet. A
/// consumer that drains its channel in one step likewise wakes the producer
/// waiting on another runtime once, after the drain. A single worker blocked
/// in a step stalls its whole runtime anyway; several workers are not held up
/// by one that blocks, as their steps' wakes go over when each step ends. A
/// step that may wait for a task it woke elsewhere (host code) hands its held
/// wakes over first (release_held_wakes); new tasks are never held.
class Scheduler {
 public:
  asio::io_context ioc;

  /// Most tasks a worker runs through its next-task slot in a row before the
  /// slot goes back to the shared queue, so that queued tasks and I/O on this
  /// worker are not held back by two tasks handing over to each other.
  static constexpr int kSlotBudget = 32;

  /// A worker parked outside the io_context, woken by name.
  struct Parked {
    std::condition_variable cv;
    bool woken = false;  // guarded by park_mu_
  };

  explicit Scheduler(std::size_t workers) : single_worker_(workers <= 1) {}

  /// Makes the workers return.
  void stop() {
    stopping_.store(true, std::memory_order_release);
    ioc.stop();
    std::lock_guard lock(park_mu_);
    while (!parked_.empty()) unpark(0);
  }

  void post(std::shared_ptr<TaskCore> core) {
    if (t_host_call) {
      // Woken by host code, which may wait for the task before it returns:
      // any worker takes it at once, and another runtime gets it unheld.
      hand_in(&core, 1);
    } else if (t_scheduler == this) {
      // Woken by a task step on one of our own workers: run on this thread.
      // One of several workers runs the first it next, right after the
      // current step, and queues the others behind its own runs, without
      // going through the shared queue (where another worker would be woken
      // to take it, and a producer and its consumer would hand over across
      // threads). The only worker queues it behind the runs already due:
      // each task of a chain of bounded channels then runs once for
      // all its channel holds, where running the latest woken first has a
      // producer and its consumer hand over one item at a time while the
      // stages after them wait. The workers are joined before the scheduler
      // closes, so this side needs neither the closed flag nor the count of
      // posts in flight.
      if (t_slot != nullptr && !*t_slot) {
        *t_slot = std::move(core);
      } else {
        defer_run(std::move(core));
      }
    } else if (t_held != nullptr) {
      // Woken on a worker of another runtime: handed over at the end of the
      // task step, or when that worker runs dry if it is its runtime's only one.
      t_held->push_back(std::move(core));
    } else {
      hand_in(&core, 1);
    }
  }

  /// Queues runs woken on another thread. A spinning worker takes them
  /// without a system call; otherwise one worker is woken, once for all runs
  /// handed in until a worker has looked at the inbox again.
  template <class It>
  void hand_in(It cores, std::size_t n) {
    posting_.fetch_add(1);
    if (!closed_.load()) {
      {
        std::lock_guard lock(inbox_mu_);
        for (std::size_t i = 0; i < n; ++i, ++cores) inbox_.push_back(std::move(*cores));
        // Pairs with the spinner's decrement and second look (both seq_cst):
        // either it sees these runs, or this side sees it gone and wakes one.
        inbox_len_.fetch_add(n, std::memory_order_seq_cst);
      }
      if (spinners_.load(std::memory_order_seq_cst) == 0) wake_one();
    }
    posting_.fetch_sub(1);
  }

  /// A worker's loop: runs its own tasks deferred (each worker's in a queue
  /// of its own), runs handed in from other threads, then the io_context's
  /// handlers (timers, I/O); sleeps (see sleep) when there is nothing. Busy,
  /// it still looks at the io_context every kServiceRuns runs and at the runs
  /// handed in after every run (several workers: while runs of its own wait).
  ///
  /// A worker that has run handed-in work spins up to kWorkerSpin for more
  /// before it sleeps: a producer and a consumer on two threads then hand
  /// over without a sleep and a wake-up (two system calls, two context
  /// switches, tens of microseconds on a busy machine) per item, and a
  /// producer that finds a worker spinning wakes nobody. A spin that comes
  /// out empty keeps the next rounds of handed-in work from spinning: none
  /// after a single miss, then twice as many plus one per miss in a row, up
  /// to kSpinBackoff. A steady trickle slower than the spin soon costs one
  /// spin per kSpinBackoff rounds; a stream whose spins mostly succeed is not
  /// sent to sleep for kSpinBackoff rounds by one late item (after which the
  /// other side, asleep too, makes the next spins miss as well). I/O
  /// that becomes ready during a spin waits at most kWorkerSpin.
  void work() {
    std::vector<std::shared_ptr<TaskCore>> held;
    t_held = &held;
    std::vector<std::shared_ptr<TaskCore>> batch;
    OwnRuns own{this, {}};
    if (!single_worker_) t_own = &own;
    Parked parked;
    int backoff = 0;
    int failed_spins = 0;
    int held_rounds = 0;
    bool handed = false;  // ran handed-in work since it last slept
    int unserviced = 0;  // runs since the io_context was last looked at
    // The io_context's handlers (timers, I/O) and, for the only worker, the
    // runs handed in from other threads are not held back by a steady stream
    // of own runs that never leaves the loop (a task yielding in a loop until
    // a task woken from elsewhere lets it stop). Looking at the io_context is
    // a system call, made after kServiceRuns runs once kServiceInterval has
    // passed since the last look (a source's tasks run a few hundred
    // nanoseconds each, and a look per 32 of them was a tenth of its thread).
    // Looking at the inbox is a load, made after every run, so that a task
    // woken from another thread (a consumer handing back room) does not wait
    // behind kServiceRuns yields of a producer that waits for that room.
    // Handed-in runs join the back of the worker's own queue, after the runs
    // already in it.
    //
    // The io_context is served a bounded number of handlers at a time, not
    // until it is empty, so that a stream of I/O does not keep the worker
    // from its own runs and the inbox.
    auto last_service = std::chrono::steady_clock::now();
    const auto service_when_due = [&] {
      bool due = false;
      if (++unserviced >= kServiceRuns) {
        unserviced = 0;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_service >= kServiceInterval) {
          due = true;
          last_service = now;
        }
      }
      if (due) {
        unserviced = 0;
        for (int i = 0; i < kServiceRuns && ioc.poll_one() != 0; ++i) {
        }
      }
      if (single_worker_ && take_inbox(batch)) {
        std::move(batch.begin(), batch.end(), std::back_inserter(local_));
        batch.clear();
        handed = true;
      } else if (!own.runs.empty() && take_inbox(batch)) {
        std::move(batch.begin(), batch.end(), std::back_inserter(own.runs));
        batch.clear();
        handed = true;
      }
    };
    for (;;) {
      if (!held.empty() && (!single_worker_ || local_.empty() || ++held_rounds >= kHeldRounds)) {
        release_held(held);
        held_rounds = 0;
      }
      if (stopping_.load(std::memory_order_acquire)) break;
      if (!local_.empty()) {
        auto core = std::move(local_.front());
        local_.pop_front();
        run_here(std::move(core));
        service_when_due();
        continue;
      }
      if (!own.runs.empty()) {
        auto core = std::move(own.runs.front());
        own.runs.pop_front();
        run_here(std::move(core));
        service_when_due();
        continue;
      }
      if (take_inbox(batch)) {
        for (auto& core : batch) run_here(std::move(core));
        batch.clear();
        handed = true;
        service_when_due();
        continue;
      }
      if (!held.empty()) continue;
      if (handed) {
        handed = false;
        if (backoff > 0) {
          --backoff;
        } else if (spin()) {
          failed_spins = 0;
          continue;
        } else {
          backoff = std::min(kSpinBackoff, (1 << failed_spins) - 1);
          if (failed_spins < kSpinBackoffSteps) ++failed_spins;
        }
      }
      unserviced = 0;
      if (!sleep(parked)) break;  // stopped
    }
    // Wakes of other runtimes' tasks are never lost, even by a worker that stops.
    release_held(held);
    t_held = nullptr;
    t_own = nullptr;
    if (single_worker_) local_.clear();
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
  /// up to the budget; a task still in the slot then goes to the queue. The
  /// only worker has no slot: it queues what its steps wake behind the runs due.
  void run_here(std::shared_ptr<TaskCore> core) {
    if (single_worker_) {
      core->run(core);
      return;
    }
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
      core->run(core);
      // A step's wakes of other runtimes' tasks go over together when it
      // ends: a consumer that drains its channel in one step wakes its
      // producer there once, after the whole drain, not at the first item.
      if (t_held != nullptr && !t_held->empty()) release_held(*t_held);
      if (!slot || --budget == 0) return;
      core = std::move(slot);
      slot.reset();
    }
  }

  /// Starts a new task: on one of this scheduler's workers as any run it
  /// wakes; from anywhere else handed in at once, never held until the
  /// current step ends, as that step may wait for the task.
  void start(std::shared_ptr<TaskCore> core) {
    if (t_scheduler == this) {
      post(std::move(core));
    } else {
      hand_in(&core, 1);
    }
  }

  /// Hands over at once the wakes of other runtimes' tasks this thread holds,
  /// and gives the runs of this worker's own queue to any worker.
  static void release_held_now() {
    if (t_held != nullptr && !t_held->empty()) release_held(*t_held);
    if (t_own != nullptr && !t_own->runs.empty()) {
      auto& runs = t_own->runs;
      t_own->scheduler->hand_in(runs.begin(), runs.size());
      runs.clear();
    }
  }

  /// Refuses further runs, then discards the queued ones.
  void close_and_drain() {
    closed_.store(true);
    while (posting_.load() != 0) std::this_thread::yield();
    std::deque<std::shared_ptr<TaskCore>> dropped;
    {
      std::lock_guard lock(inbox_mu_);
      dropped.swap(inbox_);
      inbox_len_.store(0);
    }
    dropped.clear();
    ioc.restart();
    while (ioc.poll() != 0) {
    }
  }

 private:
  void defer_run(std::shared_ptr<TaskCore> core) {
    if (single_worker_ && t_scheduler == this) {
      local_.push_back(std::move(core));
      return;
    }
    if (t_own != nullptr && t_own->scheduler == this) {
      t_own->runs.push_back(std::move(core));
      return;
    }
    hand_in(&core, 1);
  }

  /// Wakes one sleeping worker, unless a wake-up is already on its way: the
  /// one parked last, whose caches are the warmest, or else the one in the
  /// io_context. The worker woken looks at the inbox right after.
  void wake_one() {
    if (wake_posted_.exchange(true, std::memory_order_acq_rel)) return;
    if (!single_worker_) {
      std::lock_guard lock(park_mu_);
      if (!parked_.empty()) {
        unpark(parked_.size() - 1);
        return;
      }
    }
    asio::post(ioc, [this] { wake_posted_.store(false, std::memory_order_release); });
  }

  /// Sleeps until there is work; false once stopped. The only worker sleeps
  /// in the io_context. Of several, one sleeps there, for its timers and
  /// I/O; the others park, each on its own, and are woken last parked first:
  /// with a single woken chain of tasks at a time (one sensor's steps), the
  /// same worker, on the same core, takes each of them, where the io_context
  /// would wake the one that slept longest and move the chain round the cores.
  bool sleep(Parked& self) {
    if (single_worker_) return ioc.run_one() != 0;
    std::unique_lock lock(park_mu_);
    if (stopping_.load(std::memory_order_acquire)) return false;
    if (!io_waiter_) {
      io_waiter_ = true;
      lock.unlock();
      const bool ran = ioc.run_one() != 0;
      lock.lock();
      io_waiter_ = false;
      // Its place is taken at once: timers and I/O must not wait for a worker
      // that may now run host code.
      if (!parked_.empty()) unpark(0);
      return ran;
    }
    self.woken = false;
    parked_.push_back(&self);
    self.cv.wait(lock, [&] { return self.woken; });
    // Woken by wake_one, by the io_context's sleeper leaving it, or by stop;
    // either way it looks at the inbox next, as the wake-up on its way would.
    wake_posted_.store(false, std::memory_order_release);
    return !stopping_.load(std::memory_order_acquire);
  }

  /// Moves runs out of the inbox into `out`: a single worker takes them all;
  /// one of several takes the oldest and, when more are left and nobody
  /// spins, wakes another (a step may block in host code, and must not hold
  /// back the runs handed in with it). False when the inbox was empty.
  bool take_inbox(std::vector<std::shared_ptr<TaskCore>>& out) {
    if (inbox_len_.load(std::memory_order_acquire) == 0) return false;
    bool more = false;
    {
      std::lock_guard lock(inbox_mu_);
      if (inbox_.empty()) return false;
      if (single_worker_) {
        inbox_len_.fetch_sub(inbox_.size(), std::memory_order_relaxed);
        std::move(inbox_.begin(), inbox_.end(), std::back_inserter(out));
        inbox_.clear();
      } else {
        inbox_len_.fetch_sub(1, std::memory_order_relaxed);
        out.push_back(std::move(inbox_.front()));
        inbox_.pop_front();
        more = !inbox_.empty();
      }
    }
    if (more && spinners_.load(std::memory_order_seq_cst) == 0) wake_one();
    return true;
  }

  /// Waits up to kWorkerSpin for work without sleeping; true when some came.
  bool spin() {
    using Clock = std::chrono::steady_clock;
    spinners_.fetch_add(1, std::memory_order_seq_cst);
    const auto deadline = Clock::now() + kWorkerSpin;
    bool found = false;
    for (unsigned i = 1;; ++i) {
      if (inbox_len_.load(std::memory_order_acquire) != 0) {
        found = true;
        break;
      }
      cpu_relax();
      if (i % 32 == 0 && (Clock::now() >= deadline || stopping_.load(std::memory_order_acquire))) break;
    }
    spinners_.fetch_sub(1, std::memory_order_seq_cst);
    // A run handed in while this side still counted as spinning woke nobody.
    return found || inbox_len_.load(std::memory_order_seq_cst) != 0;
  }

  /// Hands the held wakes over to their runtimes, in order, one hand-over per
  /// run of the same runtime.
  static void release_held(std::vector<std::shared_ptr<TaskCore>>& held) {
    for (std::size_t i = 0; i < held.size();) {
      Scheduler* target = held[i]->scheduler_.get();
      std::size_t j = i + 1;
      while (j < held.size() && held[j]->scheduler_.get() == target) ++j;
      target->hand_in(held.data() + i, j - i);
      i = j;
    }
    held.clear();
  }

  /// The runs a worker's own steps woke beyond its slot (several workers).
  struct OwnRuns {
    Scheduler* scheduler;
    std::deque<std::shared_ptr<TaskCore>> runs;
  };
  static inline thread_local OwnRuns* t_own = nullptr;

  /// Wakes the parked worker at `index`; park_mu_ held.
  void unpark(std::size_t index) {
    Parked* p = parked_[index];
    parked_.erase(parked_.begin() + static_cast<std::ptrdiff_t>(index));
    p->woken = true;
    p->cv.notify_one();
  }

  static constexpr std::chrono::microseconds kWorkerSpin{20};
  static constexpr int kServiceRuns = 32;
  static constexpr std::chrono::microseconds kServiceInterval{50};
  static constexpr int kSpinBackoff = 16;
  // Failed spins in a row after which the backoff is kSpinBackoff: 0, 1, 3, 7, 15 rounds before.
  static constexpr int kSpinBackoffSteps = 5;
  static constexpr int kHeldRounds = 8;

  const bool single_worker_;
  std::atomic<bool> stopping_{false};
  // Runs the only worker deferred, in order; touched by that worker alone.
  std::deque<std::shared_ptr<TaskCore>> local_;
  std::atomic<int> posting_{0};
  std::atomic<bool> closed_{false};
  std::mutex inbox_mu_;
  std::deque<std::shared_ptr<TaskCore>> inbox_;
  std::atomic<std::size_t> inbox_len_{0};
  std::atomic<int> spinners_{0};
  std::atomic<bool> wake_posted_{false};
  // Workers of several that sleep outside the io_context, parked last at the
  // back, and whether one sleeps in it; both guarded by park_mu_.
  std::mutex park_mu_;
  std::vector<Parked*> parked_;
  bool io_waiter_ = false;
  // Every task that has not completed, held strongly so that a task waiting on
  // something that will never come is destroyed at shutdown, not leaked.
  std::mutex live_mu_;
  std::unordered_map<TaskCore*, std::shared_ptr<TaskCore>> live_;
  bool shutting_down_ = false;
};

/// One thread of the blocking pool. Both flags are guarded by the pool's mutex.
struct BlockingThread {
  std::thread thread;
  bool in_abandonable = false;  // running an abandonable job
  bool abandoned = false;       // left running at shutdown: ends after its job
};

class RuntimeShared {
 public:
  explicit RuntimeShared(Runtime::Options o)
      : options(std::move(o)), scheduler(std::make_shared<Scheduler>(options.worker_threads)) {}

  Runtime::Options options;
  std::shared_ptr<Scheduler> scheduler;
  std::vector<std::thread> workers;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();

  // Blocking pool: threads grow on demand up to the limit. A thread holds
  // this state itself, as it may outlive the runtime (abandoned in a job).
  std::mutex blocking_mu;
  std::condition_variable blocking_cv;
  std::deque<BlockingJob> blocking_jobs;
  std::vector<std::shared_ptr<BlockingThread>> blocking_threads;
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

void TaskCore::wake(std::uint64_t epoch, const std::shared_ptr<TaskCore>& self) {
  auto s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (epoch_of(s) != epoch) return;
    switch (phase_of(s)) {
      case kIdle:
        if (state_.compare_exchange_weak(s, pack(epoch, kScheduled), std::memory_order_acq_rel)) {
          scheduler_->post(self);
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

void TaskCore::run(const std::shared_ptr<TaskCore>& self) {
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
    const std::shared_ptr<TaskCore>* prev_owner = std::exchange(t_owner, &self);
    std::uint64_t prev_epoch = std::exchange(t_epoch, epoch);
    log::SpanGuard span(log::SpanGuard::Borrowed{span_});
    done = resume_frames();
    t_owner = prev_owner;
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
        scheduler_->post(self);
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
  if (core_) core_->wake(epoch_, core_);
}

std::size_t Waker::send_wake_room() const noexcept { return core_ ? core_->send_wake_room() : 0; }

Waker current_waker(std::coroutine_handle<> suspended) {
  const auto* owner = detail::t_owner;
  if (owner == nullptr) throw std::logic_error("a runtime primitive was awaited outside of a spawned task");
  (*owner)->set_resume_point(suspended);
  return Waker(*detail::t_owner, detail::t_epoch);
}

bool in_task() noexcept { return detail::t_owner != nullptr; }

void release_held_wakes() { detail::Scheduler::release_held_now(); }

HostCallScope::HostCallScope() : previous_(detail::t_host_call) {
  release_held_wakes();
  detail::t_host_call = true;
}

HostCallScope::~HostCallScope() { detail::t_host_call = previous_; }

// ---- Runtime

Runtime::Runtime(Options options) : shared_(std::make_shared<detail::RuntimeShared>(std::move(options))) {
  auto& o = shared_->options;
  if (o.worker_threads == 0) o.worker_threads = 1;
  if (o.blocking_threads == 0) o.blocking_threads = 1;
  auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      shared_->scheduler->ioc.get_executor());
  // Each worker names itself; the runtime is handed out only once all have,
  // so that anyone listing the process's threads sees them by name at once.
  std::mutex named_mu;
  std::condition_variable named_cv;
  std::size_t named = 0;
  try {
    for (std::size_t i = 0; i < o.worker_threads; ++i) {
      std::string name = o.worker_threads == 1 ? o.name : o.name + "-" + std::to_string(i);
      shared_->workers.emplace_back([this, name, work, &named_mu, &named_cv, &named] {
        platform::set_current_thread_name(name);
        {
          std::lock_guard lock(named_mu);
          ++named;
          named_cv.notify_one();  // under the lock: the constructor's locals end once it sees the last
        }
        detail::t_runtime = this;
        detail::t_drives = true;
        detail::t_scheduler = shared_->scheduler.get();
        shared_->scheduler->work();
        detail::t_drives = false;
        detail::t_runtime = nullptr;
        detail::release_thread_frames();
      });
    }
  } catch (...) {
    // A worker the system would not start: the ones already running are
    // stopped and joined, so that the failure reaches the caller rather than
    // ending the process with threads left unjoined.
    shared_->scheduler->stop();
    for (auto& t : shared_->workers) t.join();
    throw;
  }
  std::unique_lock lock(named_mu);
  named_cv.wait(lock, [&] { return named == o.worker_threads; });
}

Runtime::~Runtime() {
  auto& s = *shared_;
  s.stop->raise();
  s.scheduler->stop();
  for (auto& t : s.workers) t.join();

  // Destroying one task's frames may drop channels that other tasks wait on;
  // those wakes are discarded because every task ends here.
  auto pending = s.scheduler->take_live();
  for (auto& core : pending) core->shutdown();
  pending.clear();
  s.scheduler->close_and_drain();

  // A thread stuck in an abandonable job may never return: it is left to end
  // on its own. The others drain the queue, dropping abandonable jobs unrun.
  bool any_abandoned = false;
  {
    std::lock_guard lock(s.blocking_mu);
    s.blocking_stop = true;
    for (auto& t : s.blocking_threads) {
      t->abandoned = t->in_abandonable;
      any_abandoned = any_abandoned || t->abandoned;
    }
  }
  // Their jobs return into this module's code, maybe after the host has
  // unloaded the library (the pinning function lives in the same module).
  if (any_abandoned) pin_module_containing(reinterpret_cast<const void*>(&pin_module_containing));
  s.blocking_cv.notify_all();
  for (auto& t : s.blocking_threads) {
    if (t->abandoned) {
      t->thread.detach();
    } else {
      t->thread.join();
    }
  }
  // Left when every thread was abandoned: nothing runs them any more.
  std::deque<detail::BlockingJob> left;
  {
    std::lock_guard lock(s.blocking_mu);
    left.swap(s.blocking_jobs);
  }
  for (auto& job : left) job.cancel();
}

namespace detail {
namespace {

void blocking_thread(std::shared_ptr<RuntimeShared> shared, std::shared_ptr<BlockingThread> self, Runtime* runtime) {
  auto& sh = *shared;
  platform::set_current_thread_name(sh.options.name + "-blk");
  std::unique_lock lk(sh.blocking_mu);
  for (;;) {
    ++sh.blocking_idle;
    sh.blocking_cv.wait(lk, [&] { return sh.blocking_stop || !sh.blocking_jobs.empty(); });
    --sh.blocking_idle;
    if (sh.blocking_jobs.empty()) break;  // stopping and drained
    auto next = std::move(sh.blocking_jobs.front());
    sh.blocking_jobs.pop_front();
    const bool drop = sh.blocking_stop && next.abandonable;
    self->in_abandonable = next.abandonable;
    lk.unlock();
    if (drop) {
      next.cancel();
    } else {
      // The runtime may be gone before an abandonable job returns.
      t_runtime = next.abandonable ? nullptr : runtime;
      next.run();
    }
    next = BlockingJob{};
    t_runtime = nullptr;
    lk.lock();
    self->in_abandonable = false;
    if (self->abandoned) break;
  }
  lk.unlock();
  release_thread_frames();
}

}  // namespace
}  // namespace detail

void Runtime::spawn_core(std::shared_ptr<detail::TaskCore> core) {
  auto& scheduler = *shared_->scheduler;
  if (!scheduler.add_live(core)) {
    core->shutdown();
    return;
  }
  scheduler.start(std::move(core));
}

bool Runtime::post_blocking(detail::BlockingJob job) {
  auto& s = *shared_;
  detail::BlockingJob refused;  // dropped after the lock
  std::lock_guard lock(s.blocking_mu);
  if (s.blocking_stop) return false;
  s.blocking_jobs.push_back(std::move(job));
  // An idle thread that was notified but has not woken yet still counts as
  // idle: only as many jobs as idle threads may wait for one.
  if (s.blocking_jobs.size() <= s.blocking_idle) {
    s.blocking_cv.notify_one();
    return true;
  }
  if (s.blocking_threads.size() < s.options.blocking_threads) {
    try {
      auto record = std::make_shared<detail::BlockingThread>();
      s.blocking_threads.reserve(s.blocking_threads.size() + 1);  // no throw once the thread runs
      record->thread = std::thread(detail::blocking_thread, shared_, record, this);
      s.blocking_threads.push_back(std::move(record));
    } catch (const std::system_error&) {
      // A thread the system will not start: the threads there are take the
      // job in their turn. With none, it is taken back and the failure
      // reported, rather than left to wait for good.
      if (!s.blocking_threads.empty()) return true;
      refused = std::move(s.blocking_jobs.back());
      s.blocking_jobs.pop_back();
      throw;
    }
  }
  return true;
}

void Runtime::request_stop() { shared_->stop->raise(); }
const std::shared_ptr<StopSignal>& Runtime::stop_signal() const noexcept { return shared_->stop; }

const std::string& Runtime::name() const noexcept { return shared_->options.name; }
asio::io_context& Runtime::io_context() noexcept { return shared_->scheduler->ioc; }
Runtime* Runtime::current() noexcept { return detail::t_runtime; }
bool Runtime::current_thread_drives_runtime() noexcept { return detail::t_drives; }

Runtime::EnterGuard::EnterGuard(Runtime& rt) : previous_(std::exchange(detail::t_runtime, &rt)) {}
Runtime::EnterGuard::~EnterGuard() { detail::t_runtime = previous_; }

}  // namespace orvane
