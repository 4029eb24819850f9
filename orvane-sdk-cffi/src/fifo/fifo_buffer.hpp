// The frame queue behind the polling exports: a bounded queue of whole frames
// that drops its oldest frame when full, except while the host holds the front
// frame (for a while), and host threads that wait for a frame with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "orvane/packet/point.hpp"
#include "orvane/runtime/bounded_channel.hpp"
#include "orvane/runtime/semaphore.hpp"
#include "orvane/runtime/task.hpp"

namespace orvane::cffi {

/// One queued frame: all points of a frame as one shared batch.
using Frame = packet::SharedPoints;

/// How a take ended.
enum class TakeStatus : std::uint8_t {
  Taken,     ///< the front frame is handed out and acquired
  TimedOut,  ///< nothing arrived before the deadline
  Disabled,  ///< the FIFO was disabled before a frame could be taken
  Closed,    ///< the library instance is going away
};

class FifoBuffer {
 public:
  using Clock = std::chrono::steady_clock;

  /// How long the feeder waits for the host to release a taken front. Its
  /// wait holds up every sensor's frames, and through them the sensor manager
  /// that other host threads ask; past this, new frames replace the oldest one
  /// after the taken front until the host releases it.
  static constexpr std::chrono::milliseconds kLongestFeederWait{1000};

  explicit FifoBuffer(std::chrono::milliseconds longest_feeder_wait = kLongestFeederWait)
      : longest_feeder_wait_(longest_feeder_wait) {}
  FifoBuffer(const FifoBuffer&) = delete;
  FifoBuffer& operator=(const FifoBuffer&) = delete;

  void set_capacity(std::size_t capacity);
  std::size_t capacity() const;
  /// True when the queue holds at least as many frames as the capacity.
  bool is_full() const;
  bool empty() const;
  bool acquired() const;

  /// Appends `frame` unless the queue is full while its front is acquired;
  /// a full queue otherwise drops its oldest frame first. Returns false, with
  /// `frame` untouched, when the caller must wait for space.
  bool try_push(Frame& frame);
  /// Appends `frame`, waiting without a thread for the host to release the
  /// front when the queue is full and acquired, at most the longest feeder
  /// wait per taken frame. False once closed.
  Task<bool> push(Frame frame);

  /// Waits until a frame is queued, then hands out the front frame and marks
  /// it acquired. No deadline waits without limit.
  TakeStatus take(std::optional<Clock::time_point> deadline, Frame& out);
  /// Whether takes may hand out frames (the FIFO is enabled); stopping them
  /// wakes every waiting take, which reports Disabled, as does every later
  /// one until they are allowed again.
  void set_takes_allowed(bool allowed);
  /// Stops takes as set_takes_allowed(false) does, in one step with the check
  /// that no frame is acquired: a take that ends meanwhile either acquired
  /// its frame first, and this refuses (false, nothing changed), or reports
  /// Disabled.
  bool stop_takes_unless_acquired();
  /// Removes the acquired front frame and clears `acquired`; false when
  /// nothing was acquired.
  bool next();

  /// Marks a call into the library by the thread that took the front frame.
  /// Such a call may wait for the very frames the feeder holds back until that
  /// thread releases the front, so while it lasts the feeder never waits: a new
  /// frame replaces the oldest one after the taken front. False, and nothing
  /// marked, on any other thread or when no frame is taken.
  bool enter_holder_call();
  /// Ends a call marked by enter_holder_call().
  void leave_holder_call();

  /// Wakes every waiting take (they report Closed) and ends the feeder's wait;
  /// every later take reports Closed too.
  void close();
  bool closed() const;

  /// Host threads inside take() waiting for a frame; for tests that must
  /// know a take is blocked.
  std::size_t waiting_takes() const;
  /// True while the feeder waits for the host to release the front.
  bool feeder_waiting() const;

 private:
  /// try_push; a refusal with `mark_waiting` asks next() and close() to wake the feeder.
  bool offer(Frame& frame, bool mark_waiting);
  /// Releases of a taken front so far.
  std::uint64_t releases() const;
  /// The feeder has waited the longest wait for the front taken after `hold`
  /// releases: it stops waiting until that frame is released. False when it
  /// was released (or a holder call began) meanwhile.
  bool stop_waiting_for_holder(std::uint64_t hold);

  mutable std::mutex mutex_;
  std::condition_variable frame_available_;
  std::deque<Frame> queue_;
  std::size_t capacity_ = 0;
  bool acquired_ = false;
  bool closed_ = false;
  bool takes_stopped_ = false;
  bool feeder_waiting_ = false;
  std::size_t waiting_takes_ = 0;
  /// The thread of the last take, while its frame is acquired.
  std::thread::id holder_;
  /// Calls into the library by `holder_` in progress.
  std::size_t holder_calls_ = 0;
  /// The taken front was held past the longest feeder wait.
  bool holder_overdue_ = false;
  std::uint64_t releases_ = 0;
  const std::chrono::milliseconds longest_feeder_wait_;
  // Counts releases of the front (and the close); the feeder waits on it
  // asynchronously, so a waiting feeder never holds a runtime worker thread.
  // Shared with the waits, which may end after the queue when abandoned.
  std::shared_ptr<Semaphore> space_ = std::make_shared<Semaphore>(0);
};

/// The host's arrays a frame is copied into, one entry per point.
struct FrameColumns {
  std::int32_t* x;
  std::int32_t* y;
  std::int32_t* z;
  std::uint16_t* reflectivity;
  std::int64_t* timestamps;
  std::uint16_t* flags;
  std::uint16_t* channel_ids;
};

/// Copies every point of `frame` into `columns`. Timestamp i is the frame's
/// timestamp plus the deltas of points 0 to i; it stays at the largest value
/// instead of wrapping past it.
void copy_frame(const packet::Points& frame, const FrameColumns& columns);

/// The feeder's body: moves every frame of `frames` into `fifo` until the
/// channel ends or the queue is closed.
Task<void> feed_fifo(std::shared_ptr<FifoBuffer> fifo, BoundedChannel<Frame>::Receiver frames);

/// The deadline of a take that waits at most `timeout` milliseconds from now;
/// none for zero or less. Longer time-outs count as 2147483647 ms.
std::optional<FifoBuffer::Clock::time_point> take_deadline(std::int64_t timeout_ms);

}  // namespace orvane::cffi
