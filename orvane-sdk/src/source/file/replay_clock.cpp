#include "orvane/source/file/replay_clock.hpp"

#include <chrono>

#include "orvane/runtime/time.hpp"

namespace orvane {

namespace {

class SteadyReplayClock final : public ReplayClock {
 public:
  std::int64_t now_us() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(Deadline::Clock::now().time_since_epoch()).count();
  }
  std::unique_ptr<Readiness> at(std::int64_t due_us) override {
    return std::make_unique<Deadline>(Deadline::Clock::time_point(std::chrono::microseconds(due_us)));
  }
};

}  // namespace

std::shared_ptr<ReplayClock> steady_replay_clock() {
  static auto clock = std::make_shared<SteadyReplayClock>();
  return clock;
}

}  // namespace orvane
