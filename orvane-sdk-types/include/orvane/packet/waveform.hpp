// ADCP waveform and ADCS histogram packets, both decoded into `Waveform`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <orvane/packet/error.hpp>
#include <orvane/packet/origin.hpp>
#include <orvane/runtime/result.hpp>

namespace orvane::packet {

inline constexpr std::size_t WAVEFORM_SAMPLES_SIZE = 1376;
inline constexpr std::size_t ADCS_BINS = 642;

struct Waveform {
  std::uint16_t channel_id = 0;
  std::uint16_t aux_index = 0;
  std::uint32_t peak_position = 0;
  std::uint16_t peak_value = 0;
  std::uint16_t aux_value = 0;
  std::uint16_t noise = 0;
  float aux_float = 0.0f;
  std::uint32_t header_u32_4 = 0;
  std::uint64_t timestamp = 0;
  std::uint16_t header_u16_16 = 0;
  /// ADCP: the waveform bytes; ADCS: the 642 bins as little-endian words.
  /// No default initializer: the decoders write every byte once (a value-
  /// initialized record, `Waveform{}`, is still all zero).
  std::array<std::uint8_t, WAVEFORM_SAMPLES_SIZE> samples;
  std::uint64_t handle = 0;
  std::int64_t receive_time = 0;
};

using SharedWaveform = std::shared_ptr<const Waveform>;

/// A waveform with the values the sensor computed from it.
Result<SharedWaveform, ParserError> parse_adcp(std::span<const std::uint8_t> payload, PacketOrigin origin);
/// A histogram of 642 bins; peak and noise level are computed here.
Result<SharedWaveform, ParserError> parse_adcs(std::span<const std::uint8_t> payload, PacketOrigin origin);

}  // namespace orvane::packet
