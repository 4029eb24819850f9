// Writes small classic pcap captures of Ethernet/IPv4/UDP frames for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace orvane::test {

struct CaptureRecord {
  std::int64_t timestamp_us;
  std::vector<std::uint8_t> payload;
  std::uint32_t sender = 0x0A000001;  // 10.0.0.1
};

inline void put16be(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32be(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16be(b, static_cast<std::uint16_t>(v >> 16));
  put16be(b, static_cast<std::uint16_t>(v));
}
inline void put32le(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

/// One Ethernet II frame carrying an IPv4/UDP datagram with `payload`.
inline std::vector<std::uint8_t> udp_frame(const std::vector<std::uint8_t>& payload, std::uint32_t sender) {
  std::vector<std::uint8_t> f(12, 0x02);
  put16be(f, 0x0800);
  const auto udp_len = static_cast<std::uint16_t>(8 + payload.size());
  f.push_back(0x45);
  f.push_back(0);
  put16be(f, static_cast<std::uint16_t>(20 + udp_len));
  put16be(f, 0);
  put16be(f, 0x4000);  // don't fragment
  f.push_back(64);
  f.push_back(17);
  put16be(f, 0);
  put32be(f, sender);
  put32be(f, 0x0A000002);
  put16be(f, 5000);
  put16be(f, 8808);
  put16be(f, udp_len);
  put16be(f, 0);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

/// The 24-byte global header of a microsecond capture of Ethernet frames.
inline std::vector<std::uint8_t> capture_header() {
  std::vector<std::uint8_t> b;
  put32le(b, 0xa1b2c3d4);
  b.push_back(2), b.push_back(0), b.push_back(4), b.push_back(0);
  put32le(b, 0);
  put32le(b, 0);
  put32le(b, 65535);
  put32le(b, 1);
  return b;
}

/// Appends one record (header and frame) to `b`.
inline void append_record(std::vector<std::uint8_t>& b, const CaptureRecord& r) {
  auto frame = udp_frame(r.payload, r.sender);
  put32le(b, static_cast<std::uint32_t>(r.timestamp_us / 1000000));
  put32le(b, static_cast<std::uint32_t>(r.timestamp_us % 1000000));
  put32le(b, static_cast<std::uint32_t>(frame.size()));
  put32le(b, static_cast<std::uint32_t>(frame.size()));
  b.insert(b.end(), frame.begin(), frame.end());
}

/// The bytes of a capture holding `records`.
inline std::vector<std::uint8_t> capture_bytes(const std::vector<CaptureRecord>& records) {
  auto b = capture_header();
  for (const auto& r : records) append_record(b, r);
  return b;
}

inline void write_capture(const std::string& path, const std::vector<CaptureRecord>& records) {
  const auto b = capture_bytes(records);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

/// Writes a capture of `count` records, record i being `record(i)`, a chunk
/// at a time: large captures never sit in memory whole.
template <class F>
void write_capture(const std::string& path, std::size_t count, F record) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  auto chunk = capture_header();
  for (std::size_t i = 0; i < count; ++i) {
    append_record(chunk, record(i));
    if (chunk.size() >= (std::size_t{1} << 20) || i + 1 == count) {
      std::fwrite(chunk.data(), 1, chunk.size(), f);
      chunk.clear();
    }
  }
  if (!chunk.empty()) std::fwrite(chunk.data(), 1, chunk.size(), f);
  std::fclose(f);
}

}  // namespace orvane::test
