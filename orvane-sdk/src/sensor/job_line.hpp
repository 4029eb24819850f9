// The line in which a calibration stage's jobs deliver: each job holds one
// permit of the stage's semaphore and sits between its predecessor's latch and
// its own, so results leave in the order their frames were accepted, however
// the jobs finish.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "orvane/packet/point.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/runtime/semaphore.hpp"
#include "utils/notify.hpp"

namespace orvane::sensor {

/// Processors available to this process; 1 when that cannot be determined.
std::size_t available_processors() noexcept;

/// Test seam: runs in every job after its work and before it waits for its
/// turn to deliver. It may block (to reorder jobs) or throw (to fail one).
using JobProbe = std::function<void(const std::vector<packet::SharedRawPoints>& parts)>;

/// What a calibration stage may be given besides its data.
struct StageOptions {
  /// Jobs in flight at most.
  std::size_t permits = available_processors();
  JobProbe probe;
};

/// One job's place in the line. Whatever happens to the job (it delivers, it
/// drops its frame, it throws, it is never run), the permit is given back and
/// the latch set exactly once, so later jobs of the stage never stall.
class JobTurn {
 public:
  JobTurn(std::shared_ptr<Semaphore> semaphore, Semaphore::Permit permit, std::shared_ptr<Notify> previous,
          std::shared_ptr<Notify> own)
      : semaphore_(std::move(semaphore)), permit_(std::move(permit)), previous_(std::move(previous)),
        own_(std::move(own)) {}
  JobTurn(JobTurn&&) noexcept = default;
  JobTurn& operator=(JobTurn&&) = delete;
  JobTurn(const JobTurn&) = delete;
  JobTurn& operator=(const JobTurn&) = delete;

  ~JobTurn() { abandon(); }

  /// Gives the turn up without delivering (the job failed or never ran). It
  /// still keeps the order: it waits for the predecessor first, except on a
  /// runtime worker, which must not block (only a job that never ran ends there).
  void abandon() noexcept;

  /// Waits for the predecessor, runs `post` (which may throw), then gives the
  /// permit back and sets this job's latch.
  template <class Post>
  void deliver(Post&& post) {
    if (!own_) return;  // the turn was taken already
    previous_->wait();
    struct Finish {
      JobTurn* turn;
      ~Finish() { turn->finish(); }
    } finish{this};
    std::forward<Post>(post)();
  }

  /// Takes the turn without delivering anything (a dropped frame).
  void pass() {
    deliver([] {});
  }

 private:
  void finish() noexcept;

  std::shared_ptr<Semaphore> semaphore_;  // outlives the permit it backs
  Semaphore::Permit permit_;
  std::shared_ptr<Notify> previous_;
  std::shared_ptr<Notify> own_;
};

/// A stage's semaphore and the latch of its most recent job.
class JobLine {
 public:
  explicit JobLine(std::size_t permits);

  /// `co_await acquire()` yields a permit once one is free.
  Semaphore::AcquireOp acquire() { return semaphore_->acquire(); }
  /// The turn after the last one: the new latch takes the last one's place.
  JobTurn next(Semaphore::Permit permit);

  std::size_t permits() const noexcept { return permits_; }

 private:
  std::size_t permits_;
  std::shared_ptr<Semaphore> semaphore_;
  std::shared_ptr<Notify> last_job_done_;
};

/// Runs `job->run()` on the runtime's blocking pool. A job that throws, or
/// that no thread could be started for, loses its result but gives its turn
/// up, so later jobs never stall; without a runtime the job is dropped, and
/// its turn with it.
template <class Job>
void spawn_job(std::shared_ptr<Job> job) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) return;
  try {
    (void)runtime->spawn_blocking([job] {
      try {
        job->run();
      } catch (...) {
        job->turn.abandon();
      }
    });
  } catch (const std::system_error&) {
    job->turn.abandon();
  }
}

}  // namespace orvane::sensor
