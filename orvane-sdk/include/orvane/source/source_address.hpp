// SourceAddress: the address of a source actor of either kind, for the
// messages both kinds understand. Its index is the source handle.
#pragma once

#include <variant>

#include "orvane/source/file/file_source.hpp"
#include "orvane/source/network/network_source.hpp"

namespace orvane {

class SourceAddress {
 public:
  enum class Kind : std::uint8_t { Network = 0, File = 1 };

  SourceAddress(Address<NetworkSource> a) : address_(std::move(a)) {}
  SourceAddress(Address<FileSource> a) : address_(std::move(a)) {}

  Kind kind() const noexcept { return address_.index() == 0 ? Kind::Network : Kind::File; }
  const Address<NetworkSource>* network() const noexcept { return std::get_if<0>(&address_); }
  const Address<FileSource>* file() const noexcept { return std::get_if<1>(&address_); }

  /// The source handle.
  std::uint64_t index() const noexcept {
    return std::visit([](const auto& a) { return a.index(); }, address_);
  }
  bool is_closed() const noexcept {
    return std::visit([](const auto& a) { return a.is_closed(); }, address_);
  }

  /// Posts a message both kinds handle, waiting for mailbox room.
  template <class M>
  Task<Result<void, MailboxClosed<M>>> do_send(M message) const {
    if (auto* n = network()) co_return co_await n->template do_send<M>(std::move(message));
    co_return co_await file()->template do_send<M>(std::move(message));
  }

 private:
  std::variant<Address<NetworkSource>, Address<FileSource>> address_;
};

}  // namespace orvane
