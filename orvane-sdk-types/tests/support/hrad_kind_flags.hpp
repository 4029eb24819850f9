// The flag bits each HRAD point-kind byte adds, written out once for the tests'
// own field-by-field models of the decoder.
#pragma once

#include <orvane/packet/point.hpp>

#include <array>
#include <cstdint>

namespace orvane::packet::test {

inline std::array<std::uint16_t, 256> hrad_kind_flags() {
  std::array<std::uint16_t, 256> t{};
  t[1] = flag::RETURN_BIT1;
  t[2] = flag::RETURN_BIT8;
  t[3] = flag::RETURN_BIT0;
  t[5] = flag::RETURN_BIT7;
  t[7] = flag::INVALID;
  t[8] = flag::RETURN_BIT0 | flag::RETURN_BIT1;
  t[9] = flag::RETURN_BIT0 | flag::RETURN_BIT8;
  return t;
}

}  // namespace orvane::packet::test
