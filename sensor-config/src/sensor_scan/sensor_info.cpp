/*
 * Builds the two discovery requests and decodes the replies into a BasicSensorInfo. decode_reply
 * chooses the format: a datagram that starts with @RES is split into segments, and one of exactly
 * kDumpSize bytes is read at fixed offsets. Both routes compare the address the sensor reports
 * with the one the datagram came from and yield nothing if they differ. Each refusal is logged
 * with the local address of the scan.
 */
#include <orvane/sensor_config/sensor_scan/sensor_info.hpp>

#include <algorithm>

#include <orvane/sensor_config/packet/cmd.hpp>

#include "packet/le.hpp"
#include "sensor_scan/log.hpp"

namespace orvane::sensor_config::sensor_scan {

namespace {

namespace le = packet::le;

// Request keys in the order their values come back.
constexpr std::uint32_t kDiscoveryKeys[] = {0x40000000, 0x40000008, 0x40000004, 0x40000A0C, 0x40000014};
// One segment is expected per requested key; from_segments relies on this count before it indexes
// up to segments[4].
constexpr std::size_t kSegmentsNeeded = std::size(kDiscoveryKeys);

void log_error(const Ipv4Addr& local, const std::string& what) {
  ORVANE_DEBUG(kLogTarget, scan_prefix(local) + ": error: " + what);
}

void log_address_mismatch(const Ipv4Addr& local, const Ipv4Addr& sender, const Ipv4Addr& claimed) {
  log_error(local, "remote ip " + sender.to_string() + " in packet header does not match the src ip " +
                       claimed.to_string() + " in the config memory of the sensor");
}

}  // namespace

std::vector<std::uint8_t> BasicSensorInfo::cmi() {
  packet::CmiBuilder builder;
  // Four bytes per key match the minimum length that from_segments demands of a segment.
  for (std::uint32_t key : kDiscoveryKeys) builder.get(key, 4);
  return std::move(builder).build();
}

std::vector<std::uint8_t> BasicSensorInfo::cmd() {
  packet::CmdBuilder builder;
  builder.command_type = 1;
  builder.header_4 = 1;
  builder.header_10 = 5;
  return builder.build();
}

// The length is part of the span's type, so the caller has to check it before converting.
std::optional<BasicSensorInfo> BasicSensorInfo::from_dump(std::span<const std::uint8_t, kDumpSize> dump,
                                                          Ipv4Addr local, Ipv4Addr sender) {
  const std::span<const std::uint8_t> d(dump);
  // Read first, because the model decides the octet order: with model 22 the bytes 5, 0, 168, 192
  // at offset 20 mean 192.168.0.5.
  const std::uint32_t model = le::get32(d, 0);
  // Models 22 and 24 store the address as a little-endian number: octets reversed.
  const Ipv4Addr claimed = model == 22 || model == 24 ? Ipv4Addr(d[23], d[22], d[21], d[20])
                                                      : Ipv4Addr(d[20], d[21], d[22], d[23]);
  if (claimed != sender) {
    log_address_mismatch(local, sender, claimed);
    return std::nullopt;
  }
  BasicSensorInfo info;
  info.key_40000000_value = le::get32(d, 40);
  info.serial_number = le::get32(d, 4);
  info.key_40000a0c_value = le::get32(d, 32);
  info.local_address = local;
  info.sensor_address = sender;
  // Keeps the low 16 bits, while the model test above compares all 32.
  info.model = static_cast<std::uint16_t>(model);
  // Tells the two formats apart: 1 for a dump, 0 for segments.
  info.reply_kind = 1;
  return info;
}

std::optional<BasicSensorInfo> BasicSensorInfo::from_segments(std::span<const Segment> segments, Ipv4Addr local,
                                                              Ipv4Addr sender) {
  // Looks at all segments, so a short one beyond the five needed also refuses the reply.
  const bool short_data =
      std::any_of(segments.begin(), segments.end(), [](const Segment& s) { return s.data.size() < 4; });
  if (segments.size() < kSegmentsNeeded || short_data) {
    log_error(local, "invalid response size");
    return std::nullopt;
  }
  // Here the octets are in written order for every model, unlike in the dump.
  const auto& a = segments[4].data;
  const Ipv4Addr claimed(a[0], a[1], a[2], a[3]);
  if (claimed != sender) {
    log_address_mismatch(local, sender, claimed);
    return std::nullopt;
  }
  BasicSensorInfo info;
  // Values are taken by position in the order of kDiscoveryKeys: index 1 is key 0x40000008, index
  // 2 is 0x40000004, index 3 is 0x40000A0C.
  info.key_40000000_value = le::get32(segments[0].data, 0);
  info.serial_number = le::get32(segments[1].data, 0);
  info.key_40000a0c_value = le::get32(segments[3].data, 0);
  info.local_address = local;
  info.sensor_address = sender;
  info.model = static_cast<std::uint16_t>(le::get32(segments[2].data, 0));
  info.reply_kind = 0;
  return info;
}

bool is_res_reply(std::span<const std::uint8_t> datagram) noexcept {
  static constexpr std::uint8_t kRes[] = {'@', 'R', 'E', 'S'};
  // The size test comes first so that std::equal does not read past a shorter datagram.
  return datagram.size() >= 4 && std::equal(std::begin(kRes), std::end(kRes), datagram.begin());
}

Result<std::vector<Segment>, packet::CmiError> parse_res_segments(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kResHeaderSize) return err(packet::CmiError::buffer_too_small());
  const std::size_t count = le::get16(datagram, 16);
  const auto body = datagram.subspan(kResHeaderSize);
  std::vector<Segment> segments;
  // The count is the sender's claim. A segment takes at least 6 bytes, so a count of 65535 with a
  // 60-byte body reserves room for 10.
  segments.reserve(std::min(count, body.size() / 6));
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // at never exceeds body.size(), so the subtraction cannot wrap.
    if (body.size() - at < 6) return err(packet::CmiError::buffer_too_small());
    const std::uint32_t key = le::get32(body, at);
    const std::size_t length = le::get16(body, at + 4);
    at += 6;
    // With a 10-byte body and a length of 4, at moves from 0 to 6 and then to 10. A length of 0
    // passes here and is refused later by from_segments.
    if (body.size() - at < length) return err(packet::CmiError::buffer_too_small());
    segments.push_back({key, body.subspan(at, length)});
    at += length;
  }
  // Bytes after the last counted segment are ignored.
  return segments;
}

std::optional<BasicSensorInfo> decode_reply(std::span<const std::uint8_t> datagram, Ipv4Addr local,
                                            Ipv4Addr sender) {
  // Tested before the size, so a segment reply that happens to be kDumpSize long is not taken for
  // a dump.
  if (is_res_reply(datagram)) {
    auto segments = parse_res_segments(datagram);
    if (!segments.ok()) {
      log_error(local, segments.error().message());
      return std::nullopt;
    }
    return BasicSensorInfo::from_segments(segments.value(), local, sender);
  }
  if (datagram.size() == kDumpSize) {
    return BasicSensorInfo::from_dump(datagram.first<kDumpSize>(), local, sender);
  }
  log_error(local, "invalid response size");
  return std::nullopt;
}

}  // namespace orvane::sensor_config::sensor_scan
