// Recipient<M>: a sender of one message type that hides who receives it: a copy
// of an actor's address, or a RecipientProxy over a plain channel read by code
// outside the actor model. Recipients compare and hash by index alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "orvane/actor/address.hpp"

namespace orvane {

/// What a non-waiting post of several messages did: how many of them, from
/// the front, were taken, and why it stopped short, if it did.
struct RunPost {
  std::size_t taken = 0;
  /// Full or closed at the first message not taken; none when all were.
  std::optional<bool> closed;
};

/// The interface every sender of M implements; one indirection per call.
template <class M>
class Sender {
 public:
  virtual ~Sender() = default;
  /// Posts `items` in order without waiting, stopping at the first refusal;
  /// the items not taken stay in place. A receiver that takes several items
  /// in one message overrides this and takes them all or none.
  virtual RunPost try_do_send_run(std::span<M> items) const {
    RunPost post;
    for (auto& item : items) {
      auto tried = try_do_send(std::move(item));
      if (!tried.ok()) {
        post.closed = tried.error().is_closed();
        item = std::move(tried).error().into_inner();
        return post;
      }
      ++post.taken;
    }
    return post;
  }
  virtual std::uint64_t index() const = 0;
  virtual bool is_closed() const = 0;
  virtual std::size_t capacity() const = 0;
  virtual Task<Result<ReplyReceiver<M>, MailboxClosed<M>>> send(M message) const = 0;
  virtual Task<Result<void, MailboxClosed<M>>> do_send(M message) const = 0;
  virtual Result<ReplyReceiver<M>, TrySendFailure<M>> try_send(M message) const = 0;
  virtual Result<void, TrySendFailure<M>> try_do_send(M message) const = 0;
  virtual Result<ReplyReceiver<M>, MailboxClosed<M>> blocking_send(M message) const = 0;
  virtual Result<void, MailboxClosed<M>> blocking_do_send(M message) const = 0;
  virtual std::unique_ptr<Sender<M>> boxed() const = 0;
  /// The one key whose messages this sender takes, when it turns away all
  /// others: a subject that knows its messages' keys offers it only those.
  virtual std::optional<std::uint64_t> only_key() const { return std::nullopt; }
};

namespace detail {

template <class A, class M>
class AddressSender final : public Sender<M> {
 public:
  explicit AddressSender(Address<A> address) : address_(std::move(address)) {}
  std::uint64_t index() const override { return address_.index(); }
  bool is_closed() const override { return address_.is_closed(); }
  std::size_t capacity() const override { return address_.capacity(); }
  Task<Result<ReplyReceiver<M>, MailboxClosed<M>>> send(M message) const override {
    co_return co_await address_.template send_moved<M>(std::move(message));
  }
  Task<Result<void, MailboxClosed<M>>> do_send(M message) const override {
    co_return co_await address_.template do_send_moved<M>(std::move(message));
  }
  Result<ReplyReceiver<M>, TrySendFailure<M>> try_send(M message) const override {
    return address_.template try_send_moved<M>(std::move(message));
  }
  Result<void, TrySendFailure<M>> try_do_send(M message) const override {
    return address_.template try_do_send_moved<M>(std::move(message));
  }
  Result<ReplyReceiver<M>, MailboxClosed<M>> blocking_send(M message) const override {
    return address_.template blocking_send<M>(std::move(message));
  }
  Result<void, MailboxClosed<M>> blocking_do_send(M message) const override {
    return address_.template blocking_do_send<M>(std::move(message));
  }
  std::unique_ptr<Sender<M>> boxed() const override { return std::make_unique<AddressSender>(address_); }

 private:
  Address<A> address_;
};

[[noreturn]] inline void no_reply_from_channel() {
  throw std::logic_error("not implemented: recipient not link to an actor should not be used to expect a response");
}

}  // namespace detail

/// A recipient backed by a plain bounded channel of M (no envelope, no reply).
template <class M>
class RecipientProxy final : public Sender<M> {
 public:
  RecipientProxy(typename BoundedChannel<M>::Sender sender, std::uint64_t index)
      : sender_(std::move(sender)), index_(index) {}

  std::uint64_t index() const override { return index_; }
  bool is_closed() const override { return sender_.is_closed(); }
  std::size_t capacity() const override { return sender_.free_slots(); }
  Task<Result<ReplyReceiver<M>, MailboxClosed<M>>> send(M) const override { detail::no_reply_from_channel(); }
  Task<Result<void, MailboxClosed<M>>> do_send(M message) const override {
    auto sent = co_await sender_.send(std::move(message));
    if (sent.ok()) co_return Result<void, MailboxClosed<M>>();
    co_return err(MailboxClosed<M>(std::move(sent.error().value)));
  }
  Result<ReplyReceiver<M>, TrySendFailure<M>> try_send(M) const override { detail::no_reply_from_channel(); }
  Result<void, TrySendFailure<M>> try_do_send(M message) const override {
    auto sent = sender_.try_send(std::move(message));
    if (sent.ok()) return {};
    auto kind = sent.error().is_closed() ? TrySendFailure<M>::Kind::Closed : TrySendFailure<M>::Kind::Full;
    return err(TrySendFailure<M>(kind, std::move(sent.error().value)));
  }
  Result<ReplyReceiver<M>, MailboxClosed<M>> blocking_send(M) const override { detail::no_reply_from_channel(); }
  Result<void, MailboxClosed<M>> blocking_do_send(M message) const override {
    auto sent = sender_.blocking_send(std::move(message));
    if (sent.ok()) return {};
    return err(MailboxClosed<M>(std::move(sent.error().value)));
  }
  std::unique_ptr<Sender<M>> boxed() const override { return std::make_unique<RecipientProxy>(sender_, index_); }

 private:
  typename BoundedChannel<M>::Sender sender_;
  std::uint64_t index_;
};

template <class M>
class Recipient {
 public:
  /// Capacity of the channel behind a channel-backed recipient.
  static constexpr std::size_t kChannelCapacity = 8;

  explicit Recipient(std::unique_ptr<Sender<M>> sender) : sender_(std::move(sender)) {}
  Recipient(const Recipient& other) : sender_(other.sender_->boxed()) {}
  Recipient(Recipient&&) noexcept = default;
  Recipient& operator=(const Recipient& other) {
    if (this != &other) sender_ = other.sender_->boxed();
    return *this;
  }
  Recipient& operator=(Recipient&&) noexcept = default;

  /// A recipient over a new plain channel, and that channel's receiving end.
  static std::pair<Recipient, typename BoundedChannel<M>::Receiver> create() {
    auto [tx, rx] = BoundedChannel<M>::create(kChannelCapacity);
    return {Recipient(std::make_unique<RecipientProxy<M>>(std::move(tx), next_address_index())), std::move(rx)};
  }

  std::uint64_t index() const { return sender_->index(); }
  bool is_closed() const { return sender_->is_closed(); }
  std::size_t capacity() const { return sender_->capacity(); }
  Task<Result<ReplyReceiver<M>, MailboxClosed<M>>> send(M message) const { return sender_->send(std::move(message)); }
  Task<Result<void, MailboxClosed<M>>> do_send(M message) const { return sender_->do_send(std::move(message)); }
  Result<ReplyReceiver<M>, TrySendFailure<M>> try_send(M message) const { return sender_->try_send(std::move(message)); }
  Result<void, TrySendFailure<M>> try_do_send(M message) const { return sender_->try_do_send(std::move(message)); }
  RunPost try_do_send_run(std::span<M> items) const { return sender_->try_do_send_run(items); }
  Result<ReplyReceiver<M>, MailboxClosed<M>> blocking_send(M message) const {
    return sender_->blocking_send(std::move(message));
  }
  std::optional<std::uint64_t> only_key() const { return sender_->only_key(); }
  Result<void, MailboxClosed<M>> blocking_do_send(M message) const {
    return sender_->blocking_do_send(std::move(message));
  }

  friend bool operator==(const Recipient& a, const Recipient& b) { return a.index() == b.index(); }

 private:
  std::unique_ptr<Sender<M>> sender_;
};

/// Hash of a recipient: the hash of its index alone.
template <class M>
struct RecipientHash {
  std::size_t operator()(const Recipient<M>& r) const noexcept { return std::hash<std::uint64_t>{}(r.index()); }
};

template <class A>
template <class M>
Recipient<M> Address<A>::boxed() const {
  static_assert(!detail::is_sync_handler_v<A, M>, "messages with synchronous handlers cannot travel through recipients");
  return Recipient<M>(std::make_unique<detail::AddressSender<A, M>>(*this));
}

}  // namespace orvane
