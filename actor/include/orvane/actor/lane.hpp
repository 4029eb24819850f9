// An order-preserving lane into an actor's mailbox that never fills up: posts
// to it always succeed without waiting (until the actor's mailbox closes), and
// a forwarding task moves them into the mailbox one by one with the waiting
// send. Used where a report must be neither dropped nor block the reporter,
// such as a child's supervision events to a parent that may at that moment be
// waiting for the child.
#pragma once

#include <cstddef>
#include <limits>

#include "orvane/actor/recipient.hpp"
#include "orvane/runtime/runtime.hpp"

namespace orvane {

namespace detail {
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
  auto [tx, rx] = BoundedChannel<M>::create(std::numeric_limits<std::size_t>::max());
  const auto index = target.index();
  (void)spawn(forward_lane<M, Target>(std::move(target), std::move(rx)));
  return Recipient<M>(std::make_unique<RecipientProxy<M>>(std::move(tx), index));
}
}  // namespace detail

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
