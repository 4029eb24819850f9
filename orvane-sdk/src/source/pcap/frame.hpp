// Decoding of one captured frame: Ethernet II, any number of VLAN tags, IPv4
// with options, and UDP. Pure and allocation-free.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace orvane::pcap {

inline constexpr std::size_t ETHERNET_HEADER_SIZE = 14;

struct FrameView {
  /// False when the network layer is not IPv4 (ARP, IPv6, PPPoE, 802.3, ...).
  bool ipv4 = false;
  std::uint32_t source = 0;
  std::uint32_t destination = 0;
  std::uint16_t identification = 0;
  std::uint16_t total_length = 0;
  std::uint16_t header_length = 0;
  /// In units of 8 bytes.
  std::uint16_t fragment_offset = 0;
  bool more_fragments = false;
  std::uint8_t protocol = 0;
  /// The innermost decoded layer's payload: the UDP payload of an unfragmented
  /// UDP datagram, otherwise the IPv4 payload.
  std::span<const std::uint8_t> payload;

  bool is_fragment() const noexcept { return more_fragments || fragment_offset != 0; }
};

/// Decodes a frame of at least 14 bytes; nothing when a header is truncated or
/// inconsistent (an IPv4 total length beyond the bytes present or below the
/// header length, a UDP length outside 8 to the IPv4 payload length).
std::optional<FrameView> decode_frame(std::span<const std::uint8_t> frame) noexcept;

}  // namespace orvane::pcap
