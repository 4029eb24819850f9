// PcapPacketBuilder: turns the bytes of one captured frame into the Packet a
// network source would have delivered, reassembling fragmented IPv4 datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvane/runtime/result.hpp"
#include "orvane/source/packet.hpp"
#include "orvane/source/pcap/file_reader_error.hpp"

namespace orvane {

/// Bounds of the reassembly table.
struct FragmentLimits {
  /// Datagrams being rebuilt at once; the least recently touched one is
  /// dropped to make room.
  std::size_t max_datagrams = 64;
  /// A datagram whose first fragment lies this far from a new fragment's
  /// capture time (either way) is stale: it is dropped, so an identification
  /// reused later starts afresh.
  std::int64_t timeout_us = 2'000'000;
};

class PcapPacketBuilder {
 public:
  explicit PcapPacketBuilder(std::uint64_t source_index = 0, FragmentLimits limits = {});
  PcapPacketBuilder(PcapPacketBuilder&&) noexcept;
  PcapPacketBuilder& operator=(PcapPacketBuilder&&) noexcept;
  ~PcapPacketBuilder();

  /// Placed from bit 40 up in every source id; the file source's handle.
  std::uint64_t source_index() const noexcept { return source_index_; }
  void set_source_index(std::uint64_t index) noexcept { source_index_ = index; }

  /// One frame captured at `timestamp` (microseconds): a packet, nothing (a
  /// fragment was kept or dropped and no datagram completed), or
  /// `FrameReadError`.
  Result<std::optional<Packet>, FileReaderError> build(std::int64_t timestamp, std::span<const std::uint8_t> frame);
  /// The same, for hot loops: the packet goes into `out` (emptied first), the
  /// error is returned.
  std::optional<FileReaderError> build_into(std::int64_t timestamp, std::span<const std::uint8_t> frame,
                                            std::optional<Packet>& out);

  /// Datagrams being rebuilt (for tests and diagnostics).
  std::size_t pending_datagrams() const noexcept;

 private:
  struct Reassembly;

  std::uint64_t source_index_;
  FragmentLimits limits_;
  std::unique_ptr<Reassembly> reassembly_;
};

}  // namespace orvane
