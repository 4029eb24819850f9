// The recipient through which a parser actor takes packets from the sources.
// Every parser rejects a packet whose first four bytes are not one of its
// signatures before it reads or changes anything, and says so only in its
// TRACE line. While that line is off, such a packet is dropped on the
// source's side: it would cost the parser a wake-up and give nothing. With
// TRACE on, or a closed mailbox (whose error ends the subscription), every
// packet goes to the parser as before.
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <orvane/actor/recipient.hpp>
#include <orvane/logging/filter.hpp>
#include <orvane/parser/hrad_parser.hpp>
#include <orvane/parser/infz_parser.hpp>
#include <orvane/parser/panc_parser.hpp>
#include <orvane/parser/parser_actor.hpp>
#include <orvane/parser/srax_parser.hpp>
#include <orvane/parser/stdv_parser.hpp>
#include <orvane/parser/waveform_parsers.hpp>

namespace orvane::parser {

/// The signatures a parser's decoder takes; any other packet fails its first checks.
template <class P>
struct Signatures;
template <>
struct Signatures<STDVParser> {
  static constexpr std::array<std::string_view, 1> value{"STDV"};
};
template <>
struct Signatures<SRAXParser> {
  static constexpr std::array<std::string_view, 1> value{"SRAX"};
};
template <>
struct Signatures<INFZParser> {
  static constexpr std::array<std::string_view, 1> value{"INFZ"};
};
template <>
struct Signatures<PANCParser> {
  static constexpr std::array<std::string_view, 1> value{"CNAP"};
};
template <>
struct Signatures<ADCSParser> {
  static constexpr std::array<std::string_view, 1> value{"ADCS"};
};
template <>
struct Signatures<ADCPParser> {
  static constexpr std::array<std::string_view, 1> value{"ADCP"};
};
template <>
struct Signatures<HRADParser> {
  static constexpr std::array<std::string_view, 2> value{"HRAD", "HLZ4"};
};

template <class P>
bool has_parser_signature(std::span<const std::uint8_t> payload) noexcept {
  for (const auto signature : Signatures<P>::value) {
    if (payload.size() >= signature.size() && std::memcmp(payload.data(), signature.data(), signature.size()) == 0) {
      return true;
    }
  }
  return false;
}

template <class P>
class PacketGate final : public Sender<Packet> {
 public:
  explicit PacketGate(Address<P> parser) : parser_(std::move(parser)) {}

  std::uint64_t index() const override { return parser_.index(); }
  bool is_closed() const override { return parser_.is_closed(); }
  std::size_t capacity() const override { return parser_.capacity(); }
  Task<Result<ReplyReceiver<Packet>, MailboxClosed<Packet>>> send(Packet packet) const override {
    co_return co_await parser_.template send<Packet>(std::move(packet));
  }
  Task<Result<void, MailboxClosed<Packet>>> do_send(Packet packet) const override {
    if (turns_away(packet)) co_return Result<void, MailboxClosed<Packet>>();
    co_return co_await parser_.template do_send<Packet>(std::move(packet));
  }
  Result<ReplyReceiver<Packet>, TrySendFailure<Packet>> try_send(Packet packet) const override {
    return parser_.template try_send<Packet>(std::move(packet));
  }
  Result<void, TrySendFailure<Packet>> try_do_send(Packet packet) const override {
    if (turns_away(packet)) return {};
    return parser_.template try_do_send<Packet>(std::move(packet));
  }
  Result<ReplyReceiver<Packet>, MailboxClosed<Packet>> blocking_send(Packet packet) const override {
    return parser_.template blocking_send<Packet>(std::move(packet));
  }
  Result<void, MailboxClosed<Packet>> blocking_do_send(Packet packet) const override {
    if (turns_away(packet)) return {};
    return parser_.template blocking_do_send<Packet>(std::move(packet));
  }
  /// The packets the parser takes go as one message, all or none; those it
  /// would turn away count as taken.
  RunPost try_do_send_run(std::span<Packet> packets) const override {
    // Whether the parser takes other packets too holds for the whole run.
    const bool takes_all = takes_every_packet();
    const auto keeps = [&](const Packet& packet) { return takes_all || has_parser_signature<P>(packet.payload()); };
    std::size_t kept = 0;
    Packet* single = nullptr;
    for (auto& packet : packets) {
      if (!keeps(packet)) continue;
      ++kept;
      single = &packet;
    }
    if (kept == 0) return RunPost{packets.size(), std::nullopt};
    if (kept == 1) {
      // Without the run's vector.
      auto tried = parser_.template try_do_send<Packet>(std::move(*single));
      if (tried.ok()) return RunPost{packets.size(), std::nullopt};
      const bool closed = tried.error().is_closed();
      *single = std::move(tried).error().into_inner();
      return RunPost{0, closed};
    }
    PacketRun run;
    run.packets.reserve(kept);
    for (auto& packet : packets) {
      if (keeps(packet)) run.packets.push_back(std::move(packet));
    }
    auto tried = parser_.template try_do_send<PacketRun>(std::move(run));
    if (tried.ok()) return RunPost{packets.size(), std::nullopt};
    const bool closed = tried.error().is_closed();
    // Back into the places they were moved from, so that they can be offered again.
    auto refused = std::move(tried).error().into_inner();
    auto next = refused.packets.begin();
    for (auto& packet : packets) {
      if (!packet) packet = std::move(*next++);
    }
    return RunPost{0, closed};
  }
  std::unique_ptr<Sender<Packet>> boxed() const override { return std::make_unique<PacketGate>(parser_); }

 private:
  // With TRACE on the parser logs what it rejects; a closed mailbox must
  // show its error to end the subscription.
  bool takes_every_packet() const noexcept {
    return log::enabled(log::Level::Trace, kTarget) || parser_.is_closed();
  }
  bool turns_away(const Packet& packet) const noexcept {
    return !has_parser_signature<P>(packet.payload()) && !takes_every_packet();
  }

  Address<P> parser_;
};

/// The recipient of `parser`'s packets, with the parser's index.
template <class P>
Recipient<Packet> gated_packets(const Address<P>& parser) {
  return Recipient<Packet>(std::make_unique<PacketGate<P>>(parser));
}

}  // namespace orvane::parser
