// Bounded polling shared by every test that waits for another thread or actor.
// The limit is only a safety net: a correct run never gets near it.
#pragma once

#include <chrono>
#include <thread>

namespace orvane::test {

/// Upper bound for waits on something a correct run always reaches.
inline constexpr std::chrono::milliseconds kPatience{30'000};

/// Polls `done` until it holds; false only when the run is stuck.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace orvane::test
