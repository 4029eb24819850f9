// The monotonic clock that paces a replay. Production uses the steady clock;
// tests drive a manual one.
#pragma once

#include <cstdint>
#include <memory>

#include "orvane/runtime/select.hpp"

namespace orvane {

class ReplayClock {
 public:
  virtual ~ReplayClock() = default;
  /// Monotonic microseconds.
  virtual std::int64_t now_us() = 0;
  /// A source for wait_any that becomes ready once now_us() >= due_us; any
  /// value is allowed, one beyond the clock's range never comes.
  virtual std::unique_ptr<Readiness> at(std::int64_t due_us) = 0;
};

std::shared_ptr<ReplayClock> steady_replay_clock();

}  // namespace orvane
