// Panic packets ("CNAP") and `PanicMessage`, whose first 32 bytes are the C
// interface's panic record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include <orvane/packet/error.hpp>
#include <orvane/packet/origin.hpp>
#include <orvane/runtime/result.hpp>

namespace orvane::packet {

// Declares the decoding of one payload into an immutable, reference-counted record, with
// compile-time checks that pin the record's layout. The C part comes first and the C++-only fields
// follow it, so a pointer to the record also points at the C part.
inline constexpr std::size_t PANIC_C_RECORD_SIZE = 32;

struct alignas(8) PanicMessage {
  std::uint64_t sensor_handle = 0;
  std::uint32_t header_u32_4 = 0;
  std::array<std::uint8_t, 8> header_bytes_12{};
  // Explicit filler: the bytes before it end at 12 + 8 = 20, and the next 64-bit field needs
  // offset 24. Naming the gap makes it zero rather than indeterminate padding.
  std::uint32_t reserved_20 = 0;
  std::uint64_t header_u64_20 = 0;
  // Not part of the C record from here on.
  std::uint64_t handle = 0;
  std::int64_t receive_time = 0;
};

static_assert(std::is_standard_layout_v<PanicMessage>);
static_assert(sizeof(PanicMessage) == 48 && alignof(PanicMessage) == 8);
static_assert(offsetof(PanicMessage, sensor_handle) == 0);
static_assert(offsetof(PanicMessage, header_u32_4) == 8);
static_assert(offsetof(PanicMessage, header_bytes_12) == 12);
static_assert(offsetof(PanicMessage, reserved_20) == 20);
static_assert(offsetof(PanicMessage, header_u64_20) == 24);
// A field added or widened above this point breaks the build here instead of silently shifting the
// C boundary.
static_assert(offsetof(PanicMessage, handle) == PANIC_C_RECORD_SIZE);
static_assert(offsetof(PanicMessage, receive_time) == 40);

using SharedPanicMessage = std::shared_ptr<const PanicMessage>;

Result<SharedPanicMessage, ParserError> parse_panic(std::span<const std::uint8_t> payload, PacketOrigin origin);

}  // namespace orvane::packet
