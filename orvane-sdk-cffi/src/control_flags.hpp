// The control-flags word: how every sensor's packets are parsed. It lives in
// one atomic word with a generation count, so readers never wait and a setter
// can tell whether another setter stored a newer word while it was sending.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "orvane/runtime/error.hpp"
#include "orvane/runtime/result.hpp"
#include "orvane/runtime/task.hpp"
#include "sdk_types.hpp"

namespace orvane::cffi {

/// The word every new instance starts with: ambient, first return, main only.
inline constexpr std::uint32_t kInitialControlFlags = 0x12;

/// 0, 8 and 16 are older spellings of 0x0A, 0x12 and 0x1A; other words stay.
std::uint32_t replace_legacy_flags(std::uint32_t flags) noexcept;

/// The per-sensor parser configuration that carries the word to one sensor.
std::string control_flags_fragment(std::uint64_t handle, std::uint32_t flags);

class ControlFlags {
 public:
  /// A stored word and the number of the store that put it there.
  struct Snapshot {
    std::uint32_t flags;
    std::uint32_t generation;
  };

  ControlFlags() noexcept : word_(kInitialControlFlags) {}

  std::uint32_t load() const noexcept { return snapshot().flags; }
  Snapshot snapshot() const noexcept {
    const auto w = word_.load(std::memory_order_acquire);
    return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(w >> 32)};
  }
  /// Stores the word as the next generation and returns that snapshot.
  Snapshot store(std::uint32_t flags) noexcept {
    auto w = word_.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
      next = (((w >> 32) + 1) << 32) | flags;
    } while (!word_.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    return {flags, static_cast<std::uint32_t>(next >> 32)};
  }

 private:
  std::atomic<std::uint64_t> word_;
};

/// Sends `flags` to the sensor `handle` as a parser-only configuration update
/// and waits for the answer. "channel closed" when the Sdk cannot be reached
/// or drops the request, otherwise the Sdk's own error.
Task<Result<void, BoxedError>> update_control_flags(SdkAddress sdk, std::uint64_t handle, std::uint32_t flags);

/// Brings one sensor to the stored word: sends it, and sends again while a
/// setter stored a newer word meanwhile, so the sensor ends with the stored
/// word. For sensors that appear while the host may be setting the word.
Task<Result<void, BoxedError>> apply_control_flags(const ControlFlags& flags, SdkAddress sdk, std::uint64_t handle);

}  // namespace orvane::cffi
