// ReadSchedule: when a network source reads its socket. Datagrams that come
// rarely are read as the socket reports each one; a stream is read in steps,
// so that its datagrams cost one wake-up of the source's thread (and one
// hand-over to the parsers) per step instead of one per datagram. The
// socket's buffer holds what arrives meanwhile. A slow stream's steps are
// longer: a step that brings only a few datagrams costs about as much as one
// that brings many. How long depends on the buffer the system granted: a
// slow stream may speed up, and the buffer must hold a step of the faster one.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace orvane {

class ReadSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  /// The step of a stream, and the most one of its datagrams waits in the
  /// socket before it is read.
  static constexpr Clock::duration kStep = std::chrono::milliseconds(1);
  /// The step of a stream whose last step found fewer than kSlowBelow
  /// datagrams per kStep; a stream that speeds up is back to kStep after one
  /// such step.
  static constexpr Clock::duration kSlowStep = std::chrono::milliseconds(2);
  static constexpr std::size_t kSlowBelow = 16;
  /// A slow stream's step with a receive buffer of kLongStepBuffer or more,
  /// as the system reports it (Linux: what datagrams take of it, about 2.3 KB
  /// for one of 1 KB on loopback, up to twice that from a network card): 4 ms
  /// of 200,000 such datagrams a second take less than half of it.
  static constexpr Clock::duration kLongSlowStep = std::chrono::milliseconds(4);
  static constexpr std::size_t kLongStepBuffer = std::size_t{4} << 20;

  /// A slow stream's step on a socket whose receive buffer is
  /// `receive_buffer` bytes as the system reports it.
  static constexpr Clock::duration slow_step_for(std::size_t receive_buffer) noexcept {
    return receive_buffer >= kLongStepBuffer ? kLongSlowStep : kSlowStep;
  }

  /// A schedule whose slow stream's steps are `slow_step` (see slow_step_for).
  explicit ReadSchedule(Clock::duration slow_step) : slow_step_(slow_step) {}

  /// What the source waits for once it has read the socket empty.
  enum class Next { Readable, Step };

  /// The socket was read empty at `now`, `found` datagrams since the last
  /// call. Readiness that finds a datagram less than kStep after the last one
  /// it found starts the steps; a step that finds none ends them. A step is
  /// kStep, or the slow step after a read that found fewer than kSlowBelow
  /// datagrams per kStep of the time since the read before it.
  Next after_drain(std::size_t found, Clock::time_point now) {
    if (stepping_) {
      if (found == 0) {
        stepping_ = false;
        last_found_.reset();
        return Next::Readable;
      }
      // The rate over the time since the read before, not the nominal step:
      // a late wake-up finds more. While stepping, every read found some.
      const bool slow = static_cast<Clock::rep>(found) * kStep.count() <
                        static_cast<Clock::rep>(kSlowBelow) * (now - *last_found_).count();
      last_found_ = now;
      next_step_ = now + (slow ? slow_step_ : kStep);
      return Next::Step;
    }
    if (found == 0) return Next::Readable;
    const bool streaming = last_found_ && now - *last_found_ < kStep;
    last_found_ = now;
    if (!streaming) return Next::Readable;
    stepping_ = true;
    next_step_ = now + kStep;
    return Next::Step;
  }

  bool stepping() const noexcept { return stepping_; }
  /// When the next step reads the socket; meaningful while stepping.
  Clock::time_point next_step() const noexcept { return next_step_; }
  bool step_due(Clock::time_point now) const noexcept { return stepping_ && now >= next_step_; }

 private:
  Clock::duration slow_step_;
  bool stepping_ = false;
  std::optional<Clock::time_point> last_found_;
  Clock::time_point next_step_{};
};

}  // namespace orvane
