#include "orvane/source/packet.hpp"

#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace orvane {
namespace detail {

// The body; the payload and then the header follow it in the same allocation,
// the payload on a 16-byte boundary.
struct alignas(16) PacketInner {
  std::atomic<std::size_t> refs;
  std::int64_t timestamp;
  std::uint64_t source_id;
  std::size_t payload_size;
  std::size_t header_size;

  std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

static_assert(sizeof(PacketInner) % 16 == 0);
static_assert(alignof(PacketInner) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

}  // namespace detail

using detail::PacketInner;

PacketInner* Packet::allocate(std::size_t payload_size, std::size_t header_size, std::uint64_t source_id,
                              std::int64_t timestamp) {
  const std::size_t limit = std::numeric_limits<std::size_t>::max() - sizeof(PacketInner);
  if (payload_size > limit || header_size > limit - payload_size) throw std::bad_alloc();
  void* memory = ::operator new(sizeof(PacketInner) + payload_size + header_size);
  return new (memory) PacketInner{{1}, timestamp, source_id, payload_size, header_size};
}

Packet Packet::make(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> header,
                    std::uint64_t source_id, std::int64_t timestamp) {
  Packet p(allocate(payload.size(), header.size(), source_id, timestamp));
  std::uint8_t* bytes = p.body_->bytes();
  if (!payload.empty()) std::memcpy(bytes, payload.data(), payload.size());
  if (!header.empty()) std::memcpy(bytes + payload.size(), header.data(), header.size());
  return p;
}

Packet::Packet(std::vector<std::uint8_t> payload, std::vector<std::uint8_t> header, std::uint64_t source_id,
               std::int64_t timestamp)
    : Packet(make(payload, header, source_id, timestamp)) {}

Packet::Packet(const Packet& other) noexcept : body_(other.body_) {
  if (body_) body_->refs.fetch_add(1, std::memory_order_relaxed);
}

Packet& Packet::operator=(const Packet& other) noexcept {
  PacketInner* incoming = other.body_;  // read before release(), which clears ours (maybe `other`)
  if (incoming) incoming->refs.fetch_add(1, std::memory_order_relaxed);
  release();
  body_ = incoming;
  return *this;
}

Packet& Packet::operator=(Packet&& other) noexcept {
  if (this != &other) {
    release();
    body_ = std::exchange(other.body_, nullptr);
  }
  return *this;
}

Packet::~Packet() { release(); }

void Packet::release() noexcept {
  // A sole owner frees without the atomic decrement: no other handle exists
  // that could copy the body meanwhile.
  if (body_ && (body_->refs.load(std::memory_order_acquire) == 1 ||
                body_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)) {
    body_->~PacketInner();
    ::operator delete(static_cast<void*>(body_));
  }
  body_ = nullptr;
}

std::span<const std::uint8_t> Packet::payload() const noexcept {
  if (!body_) return {};
  return {body_->bytes(), body_->payload_size};
}

std::span<const std::uint8_t> Packet::header() const noexcept {
  if (!body_) return {};
  return {body_->bytes() + body_->payload_size, body_->header_size};
}

std::span<std::uint8_t> Packet::writable_payload() noexcept { return {body_->bytes(), body_->payload_size}; }

std::span<std::uint8_t> Packet::writable_header() noexcept {
  return {body_->bytes() + body_->payload_size, body_->header_size};
}

std::uint64_t Packet::source_id() const noexcept { return body_ ? body_->source_id : 0; }

std::int64_t Packet::timestamp() const noexcept { return body_ ? body_->timestamp : 0; }

std::size_t Packet::use_count() const noexcept { return body_ ? body_->refs.load(std::memory_order_relaxed) : 0; }

}  // namespace orvane
