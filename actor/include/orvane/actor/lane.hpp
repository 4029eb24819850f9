// An order-preserving lane into an actor's mailbox that never fills up: posts
// to it always succeed without waiting (until the actor's mailbox closes), and
// a forwarding task moves them into the mailbox one by one with the waiting
// send. Used where a report must be neither dropped nor block the reporter,
// such as a child's supervision events to a parent that may at that moment be
// waiting for the child.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>
#include <variant>

#include "orvane/actor/recipient.hpp"
#include "orvane/runtime/runtime.hpp"

namespace orvane {

namespace detail {
/// A lane seldom holds more than a few messages, and a sensor has several
/// lanes: a small lock-free ring, with anything beyond it queued under the lock.
inline constexpr std::size_t kLaneRingSlots = 8;

template <class M>
auto lane_channel() {
  return BoundedChannel<M>::create(std::numeric_limits<std::size_t>::max(), kLaneRingSlots);
}

template <class M, class A>
auto post_through_lane(const Address<A>& target, M message) {
  return target.template do_send<M>(std::move(message));
}
template <class M>
auto post_through_lane(const Recipient<M>& target, M message) {
  return target.do_send(std::move(message));
}

template <class M, class Target>
Task<void> forward_lane(Target target, typename BoundedChannel<M>::Receiver lane) {
  while (auto message = co_await lane.recv()) {
    auto sent = co_await post_through_lane<M>(target, std::move(*message));
    if (!sent.ok()) co_return;
  }
}

template <class M, class Target>
Recipient<M> open_lane(Target target) {
  auto [tx, rx] = lane_channel<M>();
  const auto index = target.index();
  (void)spawn(forward_lane<M, Target>(std::move(target), std::move(rx)));
  return Recipient<M>(std::make_unique<RecipientProxy<M>>(std::move(tx), index));
}
/// One side of a lane that carries two kinds of message: posts X as
/// alternative I of the lane's variant W.
template <class X, class W, std::size_t I>
class SharedLaneSender final : public Sender<X> {
 public:
  SharedLaneSender(typename BoundedChannel<W>::Sender sender, std::uint64_t index)
      : sender_(std::move(sender)), index_(index) {}

  std::uint64_t index() const override { return index_; }
  bool is_closed() const override { return sender_.is_closed(); }
  std::size_t capacity() const override { return sender_.free_slots(); }
  Task<Result<ReplyReceiver<X>, MailboxClosed<X>>> send(X) const override { no_reply_from_channel(); }
  Task<Result<void, MailboxClosed<X>>> do_send(X message) const override {
    auto sent = co_await sender_.send(W(std::in_place_index<I>, std::move(message)));
    if (sent.ok()) co_return Result<void, MailboxClosed<X>>();
    co_return err(MailboxClosed<X>(std::get<I>(std::move(sent.error().value))));
  }
  Result<ReplyReceiver<X>, TrySendFailure<X>> try_send(X) const override { no_reply_from_channel(); }
  Result<void, TrySendFailure<X>> try_do_send(X message) const override {
    auto sent = sender_.try_send(W(std::in_place_index<I>, std::move(message)));
    if (sent.ok()) return {};
    auto kind = sent.error().is_closed() ? TrySendFailure<X>::Kind::Closed : TrySendFailure<X>::Kind::Full;
    return err(TrySendFailure<X>(kind, std::get<I>(std::move(sent.error().value))));
  }
  Result<ReplyReceiver<X>, MailboxClosed<X>> blocking_send(X) const override { no_reply_from_channel(); }
  Result<void, MailboxClosed<X>> blocking_do_send(X message) const override {
    auto sent = sender_.blocking_send(W(std::in_place_index<I>, std::move(message)));
    if (sent.ok()) return {};
    return err(MailboxClosed<X>(std::get<I>(std::move(sent.error().value))));
  }
  std::unique_ptr<Sender<X>> boxed() const override { return std::make_unique<SharedLaneSender>(sender_, index_); }

 private:
  typename BoundedChannel<W>::Sender sender_;
  std::uint64_t index_;
};

template <class E, class S, class TargetE, class TargetS>
Task<void> forward_shared_lane(TargetE events, TargetS reports,
                               typename BoundedChannel<std::variant<E, S>>::Receiver lane) {
  while (auto message = co_await lane.recv()) {
    if (message->index() == 0) {
      auto sent = co_await post_through_lane<E>(events, std::get<0>(std::move(*message)));
      if (!sent.ok()) co_return;
    } else {
      auto sent = co_await post_through_lane<S>(reports, std::get<1>(std::move(*message)));
      if (!sent.ok()) co_return;
    }
  }
}
}  // namespace detail

/// Two lanes in one, for an actor's events and its supervision reports: both
/// kinds reach their targets in the order they were posted, so a termination
/// report never overtakes the events published before it. One forwarding task
/// on the current runtime; it ends once every copy of both recipients is gone,
/// or a target's mailbox closes.
template <class E, class S, class TargetE, class TargetS>
std::pair<Recipient<E>, Recipient<S>> shared_lane(TargetE events, TargetS reports) {
  using W = std::variant<E, S>;
  auto [tx, rx] = detail::lane_channel<W>();
  const auto event_index = events.index();
  const auto report_index = reports.index();
  Recipient<E> event_side(std::make_unique<detail::SharedLaneSender<E, W, 0>>(tx, event_index));
  Recipient<S> report_side(std::make_unique<detail::SharedLaneSender<S, W, 1>>(std::move(tx), report_index));
  (void)spawn(detail::forward_shared_lane<E, S, TargetE, TargetS>(std::move(events), std::move(reports), std::move(rx)));
  return {std::move(event_side), std::move(report_side)};
}

namespace detail {
/// One side of an ordered lane: posts X as alternative I of the lane's
/// variant W. A post is refused, with the message handed back, once the
/// target's own mailbox is closed, as a direct post would be.
template <class X, class W, std::size_t I>
class OrderedLaneSender final : public Sender<X> {
 public:
  OrderedLaneSender(typename BoundedChannel<W>::Sender sender, Recipient<X> target)
      : sender_(std::move(sender)), target_(std::move(target)) {}

  std::uint64_t index() const override { return target_.index(); }
  bool is_closed() const override { return sender_.is_closed() || target_.is_closed(); }
  std::size_t capacity() const override { return sender_.free_slots(); }
  Task<Result<ReplyReceiver<X>, MailboxClosed<X>>> send(X) const override { no_reply_from_channel(); }
  Task<Result<void, MailboxClosed<X>>> do_send(X message) const override { co_return post(std::move(message)); }
  Result<ReplyReceiver<X>, TrySendFailure<X>> try_send(X) const override { no_reply_from_channel(); }
  Result<void, TrySendFailure<X>> try_do_send(X message) const override {
    auto posted = post(std::move(message));
    if (posted.ok()) return {};
    return err(TrySendFailure<X>::closed(std::move(posted).error().into_inner()));
  }
  Result<ReplyReceiver<X>, MailboxClosed<X>> blocking_send(X) const override { no_reply_from_channel(); }
  Result<void, MailboxClosed<X>> blocking_do_send(X message) const override { return post(std::move(message)); }
  std::unique_ptr<Sender<X>> boxed() const override { return std::make_unique<OrderedLaneSender>(sender_, target_); }

 private:
  // The lane has room for everything: a post never waits.
  Result<void, MailboxClosed<X>> post(X message) const {
    if (target_.is_closed()) return err(MailboxClosed<X>(std::move(message)));
    auto sent = sender_.try_send(W(std::in_place_index<I>, std::move(message)));
    if (sent.ok()) return {};
    return err(MailboxClosed<X>(std::get<I>(std::move(sent.error().value))));
  }

  typename BoundedChannel<W>::Sender sender_;
  Recipient<X> target_;
};

template <std::size_t I, class W, class Targets>
Task<void> post_alternative(const Targets& targets, W message) {
  if (message.index() == I) {
    // A closed target loses this message only; the others still get theirs.
    (void)co_await std::get<I>(targets).do_send(std::get<I>(std::move(message)));
  } else if constexpr (I + 1 < std::tuple_size_v<Targets>) {
    co_await post_alternative<I + 1>(targets, std::move(message));
  }
}

template <class W, class Targets>
Task<void> forward_ordered_lane(Targets targets, typename BoundedChannel<W>::Receiver lane) {
  while (auto message = co_await lane.recv()) co_await post_alternative<0>(targets, std::move(*message));
}

template <class W, class... Ms, std::size_t... I>
std::tuple<Recipient<Ms>...> make_ordered_lane(std::index_sequence<I...>, Recipient<Ms>... targets) {
  auto [tx, rx] = detail::lane_channel<W>();
  std::tuple<Recipient<Ms>...> sides(
      Recipient<Ms>(std::make_unique<OrderedLaneSender<Ms, W, I>>(tx, targets))...);
  (void)spawn(forward_ordered_lane<W, std::tuple<Recipient<Ms>...>>(std::make_tuple(std::move(targets)...),
                                                                    std::move(rx)));
  return sides;
}
}  // namespace detail

/// One lane in front of several recipients, one per message type: posts to
/// any of them never wait (a post to a closed target is refused, as a direct
/// post would be) and reach their targets in the order they were posted, one
/// after the other. For an actor's few control messages to another actor that
/// may, directly or through others, be waiting for the poster. One forwarding
/// task on the current runtime; it ends once every copy of every side is gone.
template <class... Ms>
std::tuple<Recipient<Ms>...> ordered_lane(Recipient<Ms>... targets) {
  return detail::make_ordered_lane<std::variant<Ms...>>(std::index_sequence_for<Ms...>{}, std::move(targets)...);
}

namespace detail {
/// Messages a spilling lane has taken that its target's mailbox does not hold yet.
using SpillCount = std::atomic<std::size_t>;

/// The posting side of a spilling lane: straight into the target's mailbox
/// while it has room and nothing spilled before is still on its way, into the
/// lane otherwise, so that a poster's messages keep their order.
template <class M>
class SpillingSender final : public Sender<M> {
 public:
  SpillingSender(Recipient<M> target, typename BoundedChannel<M>::Sender lane, std::shared_ptr<SpillCount> spilled)
      : target_(std::move(target)), lane_(std::move(lane)), spilled_(std::move(spilled)) {}

  std::uint64_t index() const override { return target_.index(); }
  // A lane whose forwarder has gone would keep what is posted for good.
  bool is_closed() const override { return target_.is_closed() || lane_.is_closed(); }
  std::size_t capacity() const override { return lane_.free_slots(); }
  Task<Result<ReplyReceiver<M>, MailboxClosed<M>>> send(M) const override { no_reply_from_channel(); }
  Task<Result<void, MailboxClosed<M>>> do_send(M message) const override { co_return post(std::move(message)); }
  Result<ReplyReceiver<M>, TrySendFailure<M>> try_send(M) const override { no_reply_from_channel(); }
  Result<void, TrySendFailure<M>> try_do_send(M message) const override {
    auto posted = post(std::move(message));
    if (posted.ok()) return {};
    return err(TrySendFailure<M>::closed(std::move(posted).error().into_inner()));
  }
  Result<ReplyReceiver<M>, MailboxClosed<M>> blocking_send(M) const override { no_reply_from_channel(); }
  Result<void, MailboxClosed<M>> blocking_do_send(M message) const override { return post(std::move(message)); }
  std::unique_ptr<Sender<M>> boxed() const override {
    return std::make_unique<SpillingSender>(target_, lane_, spilled_);
  }

 private:
  Result<void, MailboxClosed<M>> post(M message) const {
    if (spilled_->load(std::memory_order_acquire) == 0) {
      auto direct = target_.try_do_send(std::move(message));
      if (direct.ok()) return {};
      if (direct.error().is_closed()) return err(MailboxClosed<M>(std::move(direct).error().into_inner()));
      message = std::move(direct).error().into_inner();
    } else if (target_.is_closed()) {
      return err(MailboxClosed<M>(std::move(message)));
    }
    // Counted before it is queued: the forwarder may take it at once.
    spilled_->fetch_add(1, std::memory_order_acq_rel);
    auto queued = lane_.try_send(std::move(message));
    if (queued.ok()) return {};
    spilled_->fetch_sub(1, std::memory_order_acq_rel);
    return err(MailboxClosed<M>(std::move(queued.error().value)));
  }

  Recipient<M> target_;
  typename BoundedChannel<M>::Sender lane_;
  std::shared_ptr<SpillCount> spilled_;
};

template <class M, class Stale>
Task<void> forward_spilled(Recipient<M> target, typename BoundedChannel<M>::Receiver lane,
                           std::shared_ptr<SpillCount> spilled, Stale stale) {
  while (auto message = co_await lane.recv()) {
    if (!stale(*message)) {
      // The target has ended: the lane closes with this task, and its
      // posters are refused from then on.
      auto sent = co_await target.do_send(std::move(*message));
      if (!sent.ok()) co_return;
    }
    // Only once it is in the mailbox (or dropped): a direct post after this
    // point comes after it.
    spilled->fetch_sub(1, std::memory_order_acq_rel);
  }
}

/// Keeps every message a spilling lane holds.
struct NeverStale {
  template <class M>
  bool operator()(const M&) const noexcept {
    return false;
  }
};
}  // namespace detail

/// A recipient for `target` with its index whose posts never wait: a post goes
/// straight into the target's mailbox while it has room, and otherwise into an
/// unbounded lane whose forwarding task (on the current runtime) moves it on
/// with the waiting send. One poster's messages arrive in the order posted. A
/// queued message for which `stale` holds when the forwarder takes it up is
/// dropped, so that what has lost its point meanwhile does not pile up. Posts
/// are refused once the target has closed. The task ends with the target, or
/// once every copy of the recipient is gone. For an actor that serves many
/// others and must not be held up by one busy receiver.
template <class M, class Stale = detail::NeverStale>
Recipient<M> spilling_lane(Recipient<M> target, Stale stale = {}) {
  auto [tx, rx] = detail::lane_channel<M>();
  auto spilled = std::make_shared<detail::SpillCount>(0);
  (void)spawn(detail::forward_spilled<M, Stale>(target, std::move(rx), spilled, std::move(stale)));
  return Recipient<M>(std::make_unique<detail::SpillingSender<M>>(std::move(target), std::move(tx), std::move(spilled)));
}

/// A recipient of M for `target` with the target's index, backed by an
/// unbounded lane whose forwarding task runs on the current runtime. The task
/// ends once every copy of the recipient is gone, or the target's mailbox closes.
template <class M, class A>
Recipient<M> unbounded_lane(const Address<A>& target) {
  return detail::open_lane<M>(target);
}

/// The same lane in front of any recipient, such as one a caller handed over
/// without its actor's address; the lane keeps the recipient's index.
template <class M>
Recipient<M> unbounded_lane(Recipient<M> target) {
  return detail::open_lane<M>(std::move(target));
}

}  // namespace orvane
