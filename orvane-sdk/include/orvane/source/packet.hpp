// Packet: one UDP payload with the frame bytes that preceded it, the sender's
// 64-bit identity and a timestamp. An immutable body shared by an intrusive
// atomic count, so the body, its payload and its header are one allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace orvane {

namespace detail {
struct PacketInner;

/// The packet pool's figures for bodies of one size (payload and header
/// together), for tests: what their class keeps in all, the most it may keep,
/// the size of the batches freed bodies travel in, and what the calling
/// thread holds of the class. All zero where bodies go to the heap.
struct PacketPoolFigures {
  std::size_t kept = 0;
  std::size_t bound = 0;
  std::size_t batch = 0;
  std::size_t held_by_this_thread = 0;
};
PacketPoolFigures packet_pool_figures(std::size_t payload_and_header);
}  // namespace detail

/// A shared, read-only packet. Copies share the body; the last one frees it.
class Packet {
 public:
  /// Copies `payload` and `header` into one new shared body.
  static Packet make(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> header,
                     std::uint64_t source_id, std::int64_t timestamp);
  /// Takes both arrays: their bytes move into the shared body, the vectors are freed.
  Packet(std::vector<std::uint8_t> payload, std::vector<std::uint8_t> header, std::uint64_t source_id,
         std::int64_t timestamp);

  /// Allocates a body of the given sizes and lets `fill(payload, header)` write
  /// its bytes before anyone else can see them (for callers that read straight
  /// into the packet).
  template <class Fill>
  static Packet create(std::size_t payload_size, std::size_t header_size, std::uint64_t source_id,
                       std::int64_t timestamp, Fill&& fill) {
    Packet p(allocate(payload_size, header_size, source_id, timestamp));
    std::forward<Fill>(fill)(p.writable_payload(), p.writable_header());
    return p;
  }

  Packet(const Packet& other) noexcept;
  Packet(Packet&& other) noexcept : body_(std::exchange(other.body_, nullptr)) {}
  Packet& operator=(const Packet& other) noexcept;
  Packet& operator=(Packet&& other) noexcept {
    if (this != &other) {
      if (body_) release();
      body_ = std::exchange(other.body_, nullptr);
    }
    return *this;
  }
  // Inline, so that the many moved-from packets a hop leaves behind cost a test, not a call.
  ~Packet() {
    if (body_) release();
  }

  /// The bytes handed to parsers.
  std::span<const std::uint8_t> payload() const noexcept;
  /// The frame bytes in front of the payload; empty when there are none.
  std::span<const std::uint8_t> header() const noexcept;
  /// The sender's identity, the sensor handle of everything derived from it.
  std::uint64_t source_id() const noexcept;
  /// Microseconds since the Unix epoch, UTC.
  std::int64_t timestamp() const noexcept;

  /// False only for a moved-from packet, whose accessors give empty values.
  explicit operator bool() const noexcept { return body_ != nullptr; }
  /// The number of packets sharing this body (for tests and diagnostics).
  std::size_t use_count() const noexcept;
  /// The bytes its body takes as allocated: payload, header and bookkeeping,
  /// rounded up to its size class when the body comes from the pool. 0 for a
  /// moved-from packet.
  std::size_t allocated_size() const noexcept;
  /// True when both share one body.
  friend bool operator==(const Packet& a, const Packet& b) noexcept { return a.body_ == b.body_; }

 private:
  explicit Packet(detail::PacketInner* body) noexcept : body_(body) {}
  static detail::PacketInner* allocate(std::size_t payload_size, std::size_t header_size,
                                       std::uint64_t source_id, std::int64_t timestamp);
  std::span<std::uint8_t> writable_payload() noexcept;
  std::span<std::uint8_t> writable_header() noexcept;
  void release() noexcept;

  detail::PacketInner* body_;
};

}  // namespace orvane
