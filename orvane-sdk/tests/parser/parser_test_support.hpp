// Shared pieces of the parser tests: polling with a bound, packets from
// bytes, roomy channel-backed recipients, and log lines by actor label.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane/actor/recipient.hpp"
#include "orvane/logging/capture.hpp"
#include "orvane/source/packet.hpp"
#include "orvane/test/eventually.hpp"

namespace orvane::test {

using test::eventually;

inline Packet packet_of(const std::vector<std::uint8_t>& bytes, std::uint64_t handle = 0x0A0000020A000001ull,
                        std::int64_t time = 1'700'000'000'000'000) {
  return Packet::make(bytes, {}, handle, time);
}

/// A channel-backed recipient with room for `capacity` values, and its reader.
template <class M>
struct Channel {
  explicit Channel(std::size_t capacity = 256) {
    auto [tx, rx] = BoundedChannel<M>::create(capacity);
    recipient.emplace(std::make_unique<RecipientProxy<M>>(std::move(tx), next_address_index()));
    reader.emplace(std::move(rx));
  }
  /// Every value queued now.
  std::vector<M> drain() {
    std::vector<M> out;
    while (auto v = reader->try_recv()) out.push_back(std::move(*v));
    return out;
  }
  /// The next `n` values; fewer only when a correct run would be stuck.
  std::vector<M> take(std::size_t n) {
    std::vector<M> out;
    eventually([&] {
      while (out.size() < n) {
        auto v = reader->try_recv();
        if (!v) return false;
        out.push_back(std::move(*v));
      }
      return true;
    });
    return out;
  }
  std::optional<Recipient<M>> recipient;
  std::optional<typename BoundedChannel<M>::Receiver> reader;
};

/// The captured lines containing `text` that were written inside the span of
/// the actor labelled `label`.
inline std::vector<log::Record> lines_of(const log::CaptureSink& sink, const std::string& label,
                                         const std::string& text) {
  std::vector<log::Record> out;
  for (auto& r : sink.with_text(text)) {
    if (log::field_str(r, "Actor", "label") == label) out.push_back(r);
  }
  return out;
}

}  // namespace orvane::test
