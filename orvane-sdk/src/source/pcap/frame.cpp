/*
 * Walks a captured frame from the outside in, checking each length against the bytes left before
 * reading further. An empty result means a broken header, while a view with ipv4 false means a
 * frame of another protocol. The payload points into the caller's bytes, which must outlive the
 * view.
 */
#include "frame.hpp"

namespace orvane::pcap {

namespace {

constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint16_t ETHERTYPE_VLAN = 0x8100;
constexpr std::uint16_t ETHERTYPE_QINQ = 0x88A8;
constexpr std::uint16_t ETHERTYPE_QINQ_OLD = 0x9100;
constexpr std::uint8_t PROTOCOL_UDP = 17;
constexpr std::size_t UDP_HEADER_SIZE = 8;

inline std::uint16_t be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before its shift: as a promoted int, a first byte of 0x80 or more would
// overflow at 24 bits.
inline std::uint32_t be32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

std::optional<FrameView> decode_frame(std::span<const std::uint8_t> frame) noexcept {
  if (frame.size() < ETHERNET_HEADER_SIZE) return std::nullopt;
  const std::uint8_t* p = frame.data();
  std::size_t offset = ETHERNET_HEADER_SIZE;
  std::uint16_t ether_type = be16(p + 12);
  while (ether_type == ETHERTYPE_VLAN || ether_type == ETHERTYPE_QINQ || ether_type == ETHERTYPE_QINQ_OLD) {
    // The offset never exceeds the frame size, so the subtraction cannot wrap.
    if (frame.size() - offset < 4) return std::nullopt;
    // A tag is 4 bytes with the next EtherType in its last two: one tag moves the offset from 14
    // to 18.
    ether_type = be16(p + offset + 2);
    offset += 4;
  }
  FrameView view;
  if (ether_type != ETHERTYPE_IPV4) return view;

  const std::size_t available = frame.size() - offset;
  const std::uint8_t* ip = p + offset;
  if (available < 20 || (ip[0] >> 4) != 4) return std::nullopt;
  // The low four bits count 32-bit words: 5 means 20 bytes, 15 means 60.
  const std::size_t header_length = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
  const std::size_t total_length = be16(ip + 2);
  if (header_length < 20 || total_length < header_length || total_length > available) return std::nullopt;
  const std::uint16_t flags_offset = be16(ip + 6);

  view.ipv4 = true;
  view.total_length = static_cast<std::uint16_t>(total_length);
  view.header_length = static_cast<std::uint16_t>(header_length);
  view.identification = be16(ip + 4);
  view.more_fragments = (flags_offset & 0x2000) != 0;
  // A field of 0x20B9 gives more_fragments and offset 185, which is 1480 bytes.
  view.fragment_offset = flags_offset & 0x1FFF;
  view.protocol = ip[9];
  view.source = be32(ip + 12);
  view.destination = be32(ip + 16);
  // Bounding by the total length drops Ethernet padding behind the packet.
  view.payload = frame.subspan(offset + header_length, total_length - header_length);

  // A fragment keeps its raw IPv4 payload, as the UDP length covers the whole datagram.
  if (!view.is_fragment() && view.protocol == PROTOCOL_UDP) {
    // As a receiving host would: the UDP length bounds the payload and must fit.
    if (view.payload.size() < UDP_HEADER_SIZE) return std::nullopt;
    const std::size_t udp_length = be16(view.payload.data() + 4);
    if (udp_length < UDP_HEADER_SIZE || udp_length > view.payload.size()) return std::nullopt;
    view.payload = view.payload.subspan(UDP_HEADER_SIZE, udp_length - UDP_HEADER_SIZE);
  }
  return view;
}

}  // namespace orvane::pcap
