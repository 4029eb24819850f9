#include "fifo/fifo_buffer.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "orvane/logging/log.hpp"
#include "orvane/runtime/time.hpp"

namespace orvane::cffi {

void FifoBuffer::set_capacity(std::size_t capacity) {
  std::lock_guard lock(mutex_);
  capacity_ = capacity;
}

std::size_t FifoBuffer::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

bool FifoBuffer::is_full() const {
  std::lock_guard lock(mutex_);
  return queue_.size() >= capacity_;
}

bool FifoBuffer::empty() const {
  std::lock_guard lock(mutex_);
  return queue_.empty();
}

bool FifoBuffer::acquired() const {
  std::lock_guard lock(mutex_);
  return acquired_;
}

bool FifoBuffer::try_push(Frame& frame) { return offer(frame, false); }

bool FifoBuffer::offer(Frame& frame, bool mark_waiting) {
  Frame dropped;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    if (closed_) return true;
    const bool full = queue_.size() >= capacity_;
    if (full && acquired_ && holder_calls_ == 0 && !holder_overdue_) {
      feeder_waiting_ = feeder_waiting_ || mark_waiting;
      return false;
    }
    // Decided and done under one lock, so no take can acquire the frame
    // that is dropped here. A taken front is never the one dropped.
    const std::size_t oldest = acquired_ ? 1 : 0;
    if (full && queue_.size() > oldest) {
      const auto at = queue_.begin() + static_cast<std::ptrdiff_t>(oldest);
      dropped = std::move(*at);
      queue_.erase(at);
    }
    queue_.push_back(std::move(frame));
  }
  frame_available_.notify_one();
  return true;
}

namespace {

Task<void> next_release(std::shared_ptr<Semaphore> space) {
  auto permit = co_await space->acquire();
  permit.forget();
}

}  // namespace

Task<bool> FifoBuffer::push(Frame frame) {
  // The wait is timed per taken frame, which the count of releases before it
  // names: a library call by the holder does not restart it, a release does.
  std::optional<std::uint64_t> hold;
  Clock::time_point until{};
  while (!offer(frame, true)) {
    if (const std::uint64_t released = releases(); hold != released) {
      hold = released;
      until = Clock::now() + longest_feeder_wait_;
    }
    // A release between the refusal and this wait leaves its permit behind,
    // so the wake-up is not lost.
    const auto left = std::max(until - Clock::now(), Clock::duration::zero());
    auto woken = co_await timeout(left, next_release(space_));
    if (!woken.ok() && stop_waiting_for_holder(*hold)) {
      ORVANE_WARN("velorin", "frame fifo: the taken frame has been held for over " +
                                 std::to_string(longest_feeder_wait_.count()) +
                                 " ms; until it is released, each new frame replaces the oldest one queued after it");
    }
  }
  co_return !closed();
}

std::uint64_t FifoBuffer::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

bool FifoBuffer::stop_waiting_for_holder(std::uint64_t hold) {
  std::lock_guard lock(mutex_);
  // Released meanwhile: that frame's wait is over, the next one has its own.
  if (!feeder_waiting_ || releases_ != hold) return false;
  feeder_waiting_ = false;
  holder_overdue_ = true;
  return true;
}

TakeStatus FifoBuffer::take(std::optional<Clock::time_point> deadline, Frame& out) {
  std::unique_lock lock(mutex_);
  const auto ready = [this] { return closed_ || takes_stopped_ || !queue_.empty(); };
  ++waiting_takes_;
  bool arrived = true;
  if (deadline) {
    // One deadline for the whole take: wake-ups that find the queue empty
    // again do not restart the time-out.
    arrived = frame_available_.wait_until(lock, *deadline, ready);
  } else {
    frame_available_.wait(lock, ready);
  }
  --waiting_takes_;
  if (!arrived) return TakeStatus::TimedOut;
  if (closed_) return TakeStatus::Closed;
  if (takes_stopped_) return TakeStatus::Disabled;
  out = queue_.front();
  acquired_ = true;
  holder_ = std::this_thread::get_id();
  return TakeStatus::Taken;
}

void FifoBuffer::set_takes_allowed(bool allowed) {
  {
    std::lock_guard lock(mutex_);
    takes_stopped_ = !allowed;
  }
  if (!allowed) frame_available_.notify_all();
}

bool FifoBuffer::stop_takes_unless_acquired() {
  {
    std::lock_guard lock(mutex_);
    if (acquired_) return false;
    takes_stopped_ = true;
  }
  frame_available_.notify_all();
  return true;
}

bool FifoBuffer::next() {
  Frame released;  // released outside the lock
  bool wake_feeder = false;
  {
    std::lock_guard lock(mutex_);
    if (!acquired_) return false;
    if (!queue_.empty()) {
      released = std::move(queue_.front());
      queue_.pop_front();
    }
    acquired_ = false;
    holder_ = {};
    holder_overdue_ = false;
    ++releases_;
    wake_feeder = std::exchange(feeder_waiting_, false);
  }
  if (wake_feeder) space_->release();
  return true;
}

bool FifoBuffer::enter_holder_call() {
  bool wake_feeder = false;
  {
    std::lock_guard lock(mutex_);
    if (!acquired_ || holder_ != std::this_thread::get_id()) return false;
    ++holder_calls_;
    wake_feeder = std::exchange(feeder_waiting_, false);
  }
  if (wake_feeder) space_->release();
  return true;
}

void FifoBuffer::leave_holder_call() {
  std::lock_guard lock(mutex_);
  if (holder_calls_ > 0) --holder_calls_;
}

void FifoBuffer::close() {
  bool wake_feeder = false;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_feeder = std::exchange(feeder_waiting_, false);
  }
  frame_available_.notify_all();
  if (wake_feeder) space_->release();
}

bool FifoBuffer::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t FifoBuffer::waiting_takes() const {
  std::lock_guard lock(mutex_);
  return waiting_takes_;
}

bool FifoBuffer::feeder_waiting() const {
  std::lock_guard lock(mutex_);
  return feeder_waiting_;
}

Task<void> feed_fifo(std::shared_ptr<FifoBuffer> fifo, BoundedChannel<Frame>::Receiver frames) {
  while (auto frame = co_await frames.recv()) {
    if (!co_await fifo->push(std::move(*frame))) co_return;
  }
}

void copy_frame(const packet::Points& frame, const FrameColumns& columns) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  std::int64_t t = frame.timestamp;
  for (std::size_t i = 0; i < frame.points.size(); ++i) {
    const packet::Point& p = frame.points[i];
    columns.x[i] = p.x;
    columns.y[i] = p.y;
    columns.z[i] = p.z;
    columns.reflectivity[i] = p.reflectivity;
    columns.flags[i] = p.flags;
    columns.channel_ids[i] = p.channel_id;
    // The timestamp comes from the sensor: near the limit it stops there.
    t = t > largest - p.relative_timestamp ? largest : t + p.relative_timestamp;
    columns.timestamps[i] = t;
  }
}

std::optional<FifoBuffer::Clock::time_point> take_deadline(std::int64_t timeout_ms) {
  if (timeout_ms <= 0) return std::nullopt;
  const std::int64_t ms = std::min<std::int64_t>(timeout_ms, std::numeric_limits<std::int32_t>::max());
  return FifoBuffer::Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace orvane::cffi
