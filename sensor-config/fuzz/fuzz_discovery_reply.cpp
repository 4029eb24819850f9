// A received discovery datagram of any content: decoding reads only its own
// bytes, and every parsed segment lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <orvane/sensor_config/sensor_scan/sensor_info.hpp>

using namespace orvane::sensor_config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  const Ipv4Addr local(192, 168, 1, 100), sender(192, 168, 1, 10);
  (void)sensor_scan::decode_reply(datagram, local, sender);
  auto segments = sensor_scan::parse_res_segments(datagram);
  if (segments.ok()) {
    for (const auto& s : segments.value()) {
      if (s.data.data() < data || s.data.data() + s.data.size() > data + size) std::abort();
    }
  }
  return 0;
}
