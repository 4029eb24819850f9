// INFZ packets and the sensor information record; its first 1664 bytes are,
// byte for byte, the C interface's sensor-information record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include <orvane/packet/error.hpp>
#include <orvane/packet/origin.hpp>
#include <orvane/runtime/result.hpp>

namespace orvane::packet {

/// Bytes of the record that cross the C boundary.
inline constexpr std::size_t SENSOR_INFORMATION_C_SIZE = 1664;
inline constexpr std::size_t SENSOR_INFO_PAYLOAD_SIZE = 1472;
inline constexpr std::size_t SENSOR_INFO_BODY_SIZE = 64;

/// Fields named after their packet position are copied, not interpreted.
struct alignas(8) SensorInfoRecord {
  /// Chooses the constructor that leaves `payload` and `body` unset, for a
  /// decoder that writes every byte of them.
  struct Unfilled {};

  SensorInfoRecord() noexcept : payload{}, body{} {}
  explicit SensorInfoRecord(Unfilled) noexcept {}

  std::uint32_t packet_size = 0;
  std::uint32_t serial_number = 0;
  std::uint64_t handle = 0;
  std::uint64_t header_u64_20 = 0;
  std::array<std::uint8_t, 16> header_bytes_28{};
  std::uint32_t header_u32_44 = 0;
  std::uint16_t model = 0;  ///< the packet's model code, unconverted
  std::uint16_t reserved_46 = 0;
  std::uint32_t header_u32_48 = 0;
  std::uint32_t header_u32_16 = 0;
  std::array<std::uint8_t, 16> body_bytes{};
  std::array<std::uint8_t, 8> reserved_72{};
  std::uint8_t body_byte_33 = 0;
  std::uint8_t channel_count_low = 0;
  std::uint16_t channel_count = 0;
  std::uint32_t mode_flags = 0;
  std::uint16_t temperature = 0;  ///< hundredths of a kelvin; 0 when not sent
  std::uint8_t header_byte_7 = 0;
  std::uint8_t reserved_91 = 0;
  float body_float = 0.0f;
  std::array<std::uint8_t, 32> reserved_96{};
  std::array<std::uint8_t, SENSOR_INFO_PAYLOAD_SIZE> payload;
  std::array<std::uint8_t, SENSOR_INFO_BODY_SIZE> body;
  // Not part of the C record from here on.
  std::uint16_t body_length = 0;
  std::uint16_t payload_length = 0;
  std::array<std::uint8_t, 4> padding_1668{};
};

static_assert(std::is_standard_layout_v<SensorInfoRecord>);
static_assert(sizeof(SensorInfoRecord) == 1672 && alignof(SensorInfoRecord) == 8);
static_assert(offsetof(SensorInfoRecord, packet_size) == 0);
static_assert(offsetof(SensorInfoRecord, serial_number) == 4);
static_assert(offsetof(SensorInfoRecord, handle) == 8);
static_assert(offsetof(SensorInfoRecord, header_u64_20) == 16);
static_assert(offsetof(SensorInfoRecord, header_bytes_28) == 24);
static_assert(offsetof(SensorInfoRecord, header_u32_44) == 40);
static_assert(offsetof(SensorInfoRecord, model) == 44);
static_assert(offsetof(SensorInfoRecord, reserved_46) == 46);
static_assert(offsetof(SensorInfoRecord, header_u32_48) == 48);
static_assert(offsetof(SensorInfoRecord, header_u32_16) == 52);
static_assert(offsetof(SensorInfoRecord, body_bytes) == 56);
static_assert(offsetof(SensorInfoRecord, reserved_72) == 72);
static_assert(offsetof(SensorInfoRecord, body_byte_33) == 80);
static_assert(offsetof(SensorInfoRecord, channel_count_low) == 81);
static_assert(offsetof(SensorInfoRecord, channel_count) == 82);
static_assert(offsetof(SensorInfoRecord, mode_flags) == 84);
static_assert(offsetof(SensorInfoRecord, temperature) == 88);
static_assert(offsetof(SensorInfoRecord, header_byte_7) == 90);
static_assert(offsetof(SensorInfoRecord, reserved_91) == 91);
static_assert(offsetof(SensorInfoRecord, body_float) == 92);
static_assert(offsetof(SensorInfoRecord, reserved_96) == 96);
static_assert(offsetof(SensorInfoRecord, payload) == 128);
static_assert(offsetof(SensorInfoRecord, body) == 1600);
static_assert(offsetof(SensorInfoRecord, body_length) == SENSOR_INFORMATION_C_SIZE);
static_assert(offsetof(SensorInfoRecord, payload_length) == 1666);
static_assert(offsetof(SensorInfoRecord, padding_1668) == 1668);

/// The decoded information of one INFZ packet.
struct SensorInfo {
  SensorInfo() = default;
  explicit SensorInfo(SensorInfoRecord::Unfilled unfilled) noexcept : info(unfilled) {}

  std::uint64_t handle = 0;
  std::int64_t receive_time = 0;
  SensorInfoRecord info;

  /// Per-channel temperatures in degrees Celsius, NaN where the sensor sent
  /// none; the words and the count depend on the model.
  static std::vector<double> temperatures(const SensorInfoRecord& info);
  std::vector<double> temperatures() const { return temperatures(info); }
};

using SharedSensorInfo = std::shared_ptr<const SensorInfo>;

Result<SharedSensorInfo, ParserError> parse_infz(std::span<const std::uint8_t> payload, PacketOrigin origin);

}  // namespace orvane::packet
