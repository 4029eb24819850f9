/*
 * Chains each job to the one before it through a pair of latches, and ends a turn by giving back
 * its permit before setting the latch that the next job waits on.
 */
#include "sensor/job_line.hpp"

#include <algorithm>

#include "orvane/runtime/available_parallelism.hpp"
#include "orvane/runtime/runtime.hpp"

namespace orvane::sensor {

std::size_t available_processors() noexcept { return std::max<std::size_t>(1, available_parallelism()); }

void JobTurn::abandon() noexcept {
  if (!own_) return;  // delivered, or moved away
  if (!Runtime::current_thread_drives_runtime()) previous_->wait();
  finish();
}

void JobTurn::finish() noexcept {
  // Emptying own_ marks the turn as over, so a second call does nothing.
  if (!own_) return;
  permit_.release();
  own_->notify();
  own_.reset();
  previous_.reset();
}

JobLine::JobLine(std::size_t permits)
    : permits_(std::max<std::size_t>(permits, 1)), semaphore_(std::make_shared<Semaphore>(permits_)),
      last_job_done_(std::make_shared<Notify>()) {
  // Set from the start, because the first job has no predecessor.
  last_job_done_->notify();
}

JobTurn JobLine::next(Semaphore::Permit permit) {
  auto own = std::make_shared<Notify>();
  auto previous = std::exchange(last_job_done_, own);
  return JobTurn(semaphore_, std::move(permit), std::move(previous), std::move(own));
}

}  // namespace orvane::sensor
