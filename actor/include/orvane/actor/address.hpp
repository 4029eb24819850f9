// Address<A>: the sending end of an actor's bounded mailbox plus the actor's id;
// Mailbox<A>: the receiving end, owned by the actor's context. Every send
// operation packs the message into an envelope; a failed send hands the message
// itself back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "orvane/actor/envelope.hpp"
#include "orvane/actor/send_errors.hpp"
#include "orvane/runtime/bounded_channel.hpp"
#include "orvane/runtime/oneshot.hpp"

namespace orvane {

/// The process-wide source of actor ids and recipient indexes: never reset, so
/// an id is never reused, also across re-initializations of the library.
inline std::atomic<std::uint64_t> ADDRESS_INDEX_ALLOCATOR{0};

inline std::uint64_t next_address_index() noexcept { return ADDRESS_INDEX_ALLOCATOR.fetch_add(1); }

template <class A>
using MailboxChannel = BoundedChannel<Envelope<A>>;

template <class M>
using ReplyReceiver = OneShotReceiver<reply_value_t<M>>;

template <class M>
class Recipient;

/// The receiving end of an actor's mailbox. Releasing it closes the mailbox:
/// waiting senders get their messages back and queued envelopes are destroyed
/// unhandled (their requesters see "channel closed").
template <class A>
class Mailbox {
 public:
  explicit Mailbox(typename MailboxChannel<A>::Receiver receiver) : receiver_(std::move(receiver)) {}
  auto recv() { return receiver_.recv(); }
  /// The next envelope if one is queued.
  std::optional<Envelope<A>> try_recv() { return receiver_.try_recv(); }
  /// Nothing queued and nothing more can come.
  bool ended() const { return receiver_.ended(); }
  auto readiness() noexcept { return receiver_.readiness(); }
  typename MailboxChannel<A>::Receiver& receiver() noexcept { return receiver_; }

 private:
  typename MailboxChannel<A>::Receiver receiver_;
};

/// Pending `send`: nothing is posted until it is awaited; destroying it first
/// withdraws the message.
template <class A, class M>
class [[nodiscard]] SendFuture {
 public:
  SendFuture(typename MailboxChannel<A>::SendOp op, ReplyReceiver<M> reply)
      : op_(std::move(op)), reply_(std::move(reply)) {}
  bool await_ready() { return op_.await_ready(); }
  bool await_suspend(std::coroutine_handle<> h) { return op_.await_suspend(h); }
  Result<ReplyReceiver<M>, MailboxClosed<M>> await_resume() {
    auto posted = op_.await_resume();
    if (posted.ok()) return std::move(reply_);
    return err(MailboxClosed<M>(detail::take_back<A, M>(std::move(posted.error().value))));
  }

 private:
  typename MailboxChannel<A>::SendOp op_;
  ReplyReceiver<M> reply_;
};

/// Pending `do_send`, the same without a reply channel.
template <class A, class M>
class [[nodiscard]] DoSendFuture {
 public:
  explicit DoSendFuture(typename MailboxChannel<A>::SendOp op) : op_(std::move(op)) {}
  bool await_ready() { return op_.await_ready(); }
  bool await_suspend(std::coroutine_handle<> h) { return op_.await_suspend(h); }
  Result<void, MailboxClosed<M>> await_resume() {
    auto posted = op_.await_resume();
    if (posted.ok()) return {};
    return err(MailboxClosed<M>(detail::take_back<A, M>(std::move(posted.error().value))));
  }

 private:
  typename MailboxChannel<A>::SendOp op_;
};

template <class A>
class Address {
 public:
  Address(typename MailboxChannel<A>::Sender sender, std::uint64_t index)
      : sender_(std::move(sender)), index_(index) {}

  /// The actor's id.
  std::uint64_t index() const noexcept { return index_; }
  /// True once the actor's mailbox has been released; never false again.
  bool is_closed() const noexcept { return sender_.is_closed(); }
  /// Free mailbox slots at this moment (a closed mailbox still answers).
  std::size_t capacity() const noexcept { return sender_.free_slots(); }

  /// Posts a request, waiting for a slot; yields the reply receiver.
  template <class M>
  SendFuture<A, M> send(M message) const {
    return send_moved<M>(std::move(message));
  }

  /// Posts a message without a reply, waiting for a slot.
  template <class M>
  DoSendFuture<A, M> do_send(M message) const {
    return do_send_moved<M>(std::move(message));
  }

  template <class M>
  Result<ReplyReceiver<M>, TrySendFailure<M>> try_send(M message) const {
    return try_send_moved<M>(std::move(message));
  }

  template <class M>
  Result<void, TrySendFailure<M>> try_do_send(M message) const {
    return try_do_send_moved<M>(std::move(message));
  }

  // The same four for a message the caller gives up, which goes straight into
  // the envelope: forwarding layers (recipients) leave no moved-from copy per hop.
  template <class M>
  SendFuture<A, M> send_moved(M&& message) const {
    auto [tx, rx] = oneshot<reply_value_t<M>>();
    return SendFuture<A, M>(sender_.send(detail::pack<A, M>(std::move(message), std::move(tx))), std::move(rx));
  }

  template <class M>
  DoSendFuture<A, M> do_send_moved(M&& message) const {
    return DoSendFuture<A, M>(sender_.send(detail::pack<A, M>(std::move(message), std::nullopt)));
  }

  template <class M>
  Result<ReplyReceiver<M>, TrySendFailure<M>> try_send_moved(M&& message) const {
    if (looks_full()) return err(TrySendFailure<M>(TrySendFailure<M>::Kind::Full, std::move(message)));
    auto [tx, rx] = oneshot<reply_value_t<M>>();
    auto posted = sender_.try_send(detail::pack<A, M>(std::move(message), std::move(tx)));
    if (posted.ok()) return std::move(rx);
    return err(failure<M>(std::move(posted.error())));
  }

  template <class M>
  Result<void, TrySendFailure<M>> try_do_send_moved(M&& message) const {
    if (looks_full()) return err(TrySendFailure<M>(TrySendFailure<M>::Kind::Full, std::move(message)));
    auto posted = sender_.try_send(detail::pack<A, M>(std::move(message), std::nullopt));
    if (posted.ok()) return {};
    return err(failure<M>(std::move(posted.error())));
  }

  /// Blocks this thread until the message is queued. Refused with
  /// std::logic_error, before anything is queued, on a thread that drives a runtime.
  template <class M>
  Result<ReplyReceiver<M>, MailboxClosed<M>> blocking_send(M message) const {
    auto [tx, rx] = oneshot<reply_value_t<M>>();
    auto posted = sender_.blocking_send(detail::pack<A, M>(std::move(message), std::move(tx)));
    if (posted.ok()) return std::move(rx);
    return err(MailboxClosed<M>(detail::take_back<A, M>(std::move(posted.error().value))));
  }

  template <class M>
  Result<void, MailboxClosed<M>> blocking_do_send(M message) const {
    auto posted = sender_.blocking_send(detail::pack<A, M>(std::move(message), std::nullopt));
    if (posted.ok()) return {};
    return err(MailboxClosed<M>(detail::take_back<A, M>(std::move(posted.error().value))));
  }

  /// A recipient of M backed by a copy of this address.
  template <class M>
  Recipient<M> boxed() const;

 private:
  // Every slot taken and the mailbox open: a refused try without building
  // and unpacking an envelope.
  bool looks_full() const noexcept { return sender_.looks_full(); }

  template <class M>
  static TrySendFailure<M> failure(TrySendError<Envelope<A>> e) {
    auto kind = e.is_closed() ? TrySendFailure<M>::Kind::Closed : TrySendFailure<M>::Kind::Full;
    return TrySendFailure<M>(kind, detail::take_back<A, M>(std::move(e.value)));
  }

  typename MailboxChannel<A>::Sender sender_;
  std::uint64_t index_;
};

/// A new mailbox of the given capacity: the actor's first address (with a fresh
/// index) and its receiving end.
template <class A>
std::pair<Address<A>, Mailbox<A>> make_mailbox(std::size_t capacity) {
  auto [tx, rx] = MailboxChannel<A>::create(capacity);
  return {Address<A>(std::move(tx), next_address_index()), Mailbox<A>(std::move(rx))};
}

}  // namespace orvane
