#include "orvane/source/file/replay_clock.hpp"

#include <chrono>

#include "orvane/runtime/time.hpp"

namespace orvane {

namespace {

using Clock = Deadline::Clock;

// The clock's instant `due_us` microseconds after its epoch, saturated at the
// clock's range. A capture's timestamps can lie 2^32 s apart, which slowed
// down to 1 % of real time no longer fits the clock's finer unit.
Clock::time_point saturated_instant(std::int64_t due_us) {
  constexpr auto latest = std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration::max());
  constexpr auto earliest = std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration::min());
  const std::chrono::microseconds due(due_us);
  if (due > latest) return Clock::time_point::max();
  if (due < earliest) return Clock::time_point::min();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(due));
}

class SteadyReplayClock final : public ReplayClock {
 public:
  std::int64_t now_us() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
  }
  std::unique_ptr<Readiness> at(std::int64_t due_us) override {
    return std::make_unique<Deadline>(saturated_instant(due_us));
  }
};

}  // namespace

std::shared_ptr<ReplayClock> steady_replay_clock() {
  // Never destroyed: file sources of a host that exits without
  // deinitializing may still ask for it while static objects are torn down.
  static auto* const clock = new std::shared_ptr<ReplayClock>(std::make_shared<SteadyReplayClock>());
  return *clock;
}

}  // namespace orvane
