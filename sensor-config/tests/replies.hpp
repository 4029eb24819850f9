// Sensor replies for the tests: `@RES` datagrams, 128-byte dumps, and a log
// fixture that captures discovery's DEBUG lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <orvane/logging/capture.hpp>
#include <orvane/logging/filter.hpp>
#include <orvane/logging/writer.hpp>
#include <orvane/sensor_config/ipv4.hpp>

#include "bytes.hpp"

namespace orvane::sensor_config::test {

struct ResSegment {
  std::uint32_t key;
  Bytes data;
};

/// "@RES", twelve unexamined bytes, the count, then the segments.
inline Bytes res_reply(const std::vector<ResSegment>& segments, std::size_t pad_to = 0) {
  Bytes out(18, 0x5A);  // sized first: gcc 12 misreads growing a 4-byte vector at -O3
  const Bytes magic = ascii("@RES");
  std::copy(magic.begin(), magic.end(), out.begin());
  put16(out, 16, static_cast<std::uint16_t>(segments.size()));
  for (const auto& s : segments) {
    const std::size_t at = out.size();
    out.resize(at + 6);
    put32(out, at, s.key);
    put16(out, at + 4, static_cast<std::uint16_t>(s.data.size()));
    out.insert(out.end(), s.data.begin(), s.data.end());
  }
  if (out.size() < pad_to) out.resize(pad_to, 0);
  return out;
}

inline Bytes le32(std::uint32_t v) {
  Bytes b(4);
  put32(b, 0, v);
  return b;
}

inline Bytes octets(const Ipv4Addr& a) { return Bytes(a.octets.begin(), a.octets.end()); }

/// The reply a sensor gives to the discovery's `@CMI` request.
inline Bytes res_for(std::uint32_t serial, std::uint32_t model, const Ipv4Addr& self) {
  return res_reply({{0x40000000, le32(0xA0A0A0A0)},
                    {0x40000008, le32(serial)},
                    {0x40000004, le32(model)},
                    {0x40000A0C, le32(0xC0C0C0C0)},
                    {0x40000014, octets(self)}});
}

/// A 128-byte dump; `address` is written as the bytes at offsets 20 to 23.
inline Bytes dump(std::uint32_t model, std::uint32_t serial, Bytes address, std::uint32_t k0a0c = 0x0A0C0A0C,
                  std::uint32_t k0 = 0x00000001) {
  Bytes out(128, 0xEE);
  put32(out, 0, model);
  put32(out, 4, serial);
  std::copy(address.begin(), address.end(), out.begin() + 20);
  put32(out, 32, k0a0c);
  put32(out, 40, k0);
  return out;
}

/// Lines go only to a capture sink; discovery's DEBUG lines are admitted.
class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_writer_none();
    log::set_filter("info,sensor_config=debug");
  }
  void TearDown() override {
    log::set_filter("");
    log::set_writer_stderr();
  }
  bool logged(const std::string& text) const { return !sink_.with_text(text).empty(); }
  log::CaptureSink sink_;
};

}  // namespace orvane::sensor_config::test
