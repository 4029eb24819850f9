// Broadcaster: a source's lossless fan-out of its packets to its subscribers.
// Delivery is paced by the slowest subscriber: a packet stays queued until every
// subscriber's forwarding task has handed it on, and the source waits while the
// queue is full. Packets broadcast while nobody is subscribed are dropped.
// A source waits for room beside its mailbox (try_broadcast, room), so that a
// subscriber that stops reading cannot keep it from being stopped.
//
// A lone subscriber whose forwarding task waits on the empty queue gets the
// item straight from the broadcasting task, without the hop through the queue
// and a wake of that task; an item its mailbox refuses (full or closed) is
// queued as any other, and the forwarding task deals with it. Nothing can run
// the forwarding task meanwhile: it holds no item (it handed on everything,
// released it and registered its waker), and only an offer or the close wakes it, both made
// by the broadcaster's owner, the one task that also makes the direct send.
// Owner calls are sequential on any number of workers; a subscribe makes a
// second receiver active at once, which ends direct sends, and an unsubscribe
// removes the subscription first. So the item lands in the mailbox after all
// the task delivered before and before all queued later.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane/actor/recipient.hpp"
#include "orvane/runtime/broadcast_channel.hpp"
#include "orvane/runtime/detail/task_core.hpp"
#include "orvane/runtime/join_handle.hpp"
#include "orvane/runtime/runtime.hpp"

namespace orvane {

/// What `close` does with packets still queued for a subscriber whose mailbox is full.
enum class BroadcastDrain {
  /// Wait until every subscriber has taken them.
  Deliver,
  /// Hand each subscriber what fits in its mailbox now and drop the rest.
  DropUnread,
};

template <class T>
class BasicBroadcaster {
 public:
  /// The queue's room, unless its owner asks for another.
  static constexpr std::size_t kCapacity = 8;
  using Room = typename BroadcastChannel<T>::Sender::Room;

  explicit BasicBroadcaster(std::size_t capacity = kCapacity)
      : BasicBroadcaster(BroadcastChannel<T>::create(capacity)) {}
  BasicBroadcaster(BasicBroadcaster&&) noexcept = default;
  BasicBroadcaster& operator=(BasicBroadcaster&&) noexcept = default;

  /// `co_await broadcast(item)` queues the item for every subscriber, waiting
  /// while the queue is full; a closed broadcaster or one without subscribers
  /// drops it at once. Nothing is queued before it is awaited.
  class [[nodiscard]] BroadcastOp {
   public:
    BroadcastOp(BasicBroadcaster& broadcaster, T item) : broadcaster_(&broadcaster), item_(std::move(item)) {}
    bool await_ready() {
      if (broadcaster_->send_direct(item_)) return true;
      if (broadcaster_->sender_.try_send(item_) != Offer::Full) return true;
      rest_.emplace(send_waiting(broadcaster_, std::move(item_)));
      return false;
    }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
      return rest_->await_suspend(awaiting);
    }
    void await_resume() {
      if (rest_) rest_->await_resume();
    }

   private:
    using Offer = typename BroadcastChannel<T>::Sender::Offer;

    // The rest of a broadcast that found the queue full. Woken by room, the
    // item goes straight to the lone subscriber when its forwarding task has
    // handed on everything and waits again (the forwarding task has just
    // freed the queue), else it is offered again. Nothing else of the owner
    // runs meanwhile, so the direct send keeps its place in the order.
    static Task<void> send_waiting(BasicBroadcaster* broadcaster, T item) {
      Offer offer = Offer::Full;
      for (;;) {
        co_await broadcaster->sender_.offer_or_wait(item, offer);
        if (offer != Offer::Full) co_return;
        if (broadcaster->send_direct(item)) co_return;
        offer = broadcaster->sender_.try_send(item);
        if (offer != Offer::Full) co_return;
      }
    }

    BasicBroadcaster* broadcaster_;
    T item_;
    std::optional<Task<void>> rest_;
  };
  BroadcastOp broadcast(T item) { return BroadcastOp(*this, std::move(item)); }

  /// Queues the item without waiting, or drops it when the broadcaster is
  /// closed or nobody subscribes. False when the queue is full: the item stays
  /// with the caller, who waits on `room()` and offers it again.
  bool try_broadcast(T& item) {
    if (send_direct(item)) return true;
    return sender_.try_send(item) != BroadcastChannel<T>::Sender::Offer::Full;
  }

  /// Readiness for wait_any: room for one more item, or an offer that would be
  /// dropped at once.
  Room room() const noexcept { return sender_.room(); }

  /// Moves the queue's room; packets already queued stay when it shrinks, and
  /// a broadcast waiting for room goes on when it grows.
  void set_capacity(std::size_t capacity) { sender_.set_capacity(capacity); }

  /// Starts forwarding every later item to `recipient`; a recipient with the
  /// same index already subscribed keeps its one forwarding task. Must be
  /// called on the runtime that is to run the forwarding task.
  void subscribe(Recipient<T> recipient) {
    if (tasks_.contains(recipient)) return;
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    auto receiver = inactive_.activate();
    const auto receiver_id = receiver.id();
    auto task = spawn(forward(recipient, std::move(receiver), dropping_, waiting));
    tasks_.emplace(std::move(recipient), Subscription{std::move(task), std::move(waiting), receiver_id});
  }

  /// Stops forwarding to the subscriber with the same index, if any.
  void unsubscribe(const Recipient<T>& recipient) {
    auto it = tasks_.find(recipient);
    if (it == tasks_.end()) return;
    it->second.task.abort();
    tasks_.erase(it);
  }

  /// Closes the channel and waits until every forwarding task has ended: with
  /// Deliver, after it has delivered everything queued for it; with
  /// DropUnread, a subscriber whose mailbox is full loses what is left.
  Task<void> close(BroadcastDrain drain = BroadcastDrain::Deliver) {
    if (drain == BroadcastDrain::DropUnread) dropping_->store(true);
    sender_.close();
    auto tasks = std::move(tasks_);
    tasks_.clear();
    if (drain == BroadcastDrain::DropUnread) {
      // A task that saw the flag too late is waiting for mailbox room, and the
      // flag tells this side so: it is aborted with the packet it holds.
      for (auto& [recipient, subscription] : tasks) {
        if (subscription.waiting->load()) subscription.task.abort();
      }
    }
    for (auto& [recipient, subscription] : tasks) (void)co_await subscription.task;
  }

  std::size_t subscriber_count() const noexcept { return tasks_.size(); }

 private:
  struct Subscription {
    JoinHandle<void> task;
    std::shared_ptr<std::atomic<bool>> waiting;  // the task waits for room in the recipient's mailbox
    std::uint64_t receiver_id;                     // its forwarding task's receiver
  };

  // Hands the item to a lone subscriber whose forwarding task waits on the
  // empty queue (see the top of this file); false, with the item back, when
  // that is not the case or its mailbox refused it.
  bool send_direct(T& item) {
    if (tasks_.size() != 1) return false;
    const auto& [recipient, subscription] = *tasks_.begin();
    if (!sender_.is_sole_parked(subscription.receiver_id)) return false;
    auto tried = recipient.try_do_send(std::move(item));
    if (tried.ok()) return true;
    item = std::move(tried).error().into_inner();
    return false;
  }

  explicit BasicBroadcaster(std::pair<typename BroadcastChannel<T>::Sender, typename BroadcastChannel<T>::InactiveReceiver> ends)
      : sender_(std::move(ends.first)), inactive_(std::move(ends.second)) {}

  static Task<void> forward(Recipient<T> recipient, typename BroadcastChannel<T>::Receiver receiver,
                            std::shared_ptr<const std::atomic<bool>> dropping,
                            std::shared_ptr<std::atomic<bool>> waiting) {
    // Everything queued is taken under one lock, and stays queued until the
    // next take: the items not handed on yet keep their room in the queue.
    // What was taken goes on as one post where the subscriber takes runs of
    // items, so a busy stream wakes it once per run, not once per item.
    std::vector<T> items;
    while (co_await receiver.recv_queued(items)) {
      std::size_t done = 0;
      std::size_t released = 0;
      while (done < items.size()) {
        const auto posted = recipient.try_do_send_run(std::span<T>(items).subspan(done));
        done += posted.taken;
        if (!posted.closed) continue;
        // A closed mailbox ends the subscription; the item is dropped for it.
        if (*posted.closed) co_return;
        // Full. The flag is raised before `dropping` is read, and close raises
        // `dropping` before it reads the flag: one of the two sees the other.
        waiting->store(true);
        if (dropping->load()) co_return;
        // Waiting with this item, the task has taken it and those before it
        // out of the queue, and the rest are queued behind it.
        receiver.release_queued(done + 1 - released);
        released = done + 1;
        // The items behind this one can go in only as the subscriber frees
        // room. Woken once per batch of them rather than by every take, this
        // thread and the subscriber's do not take turns one packet at a time.
        detail::set_send_wake_room(items.size() - done - 1);
        auto sent = co_await recipient.do_send(std::move(items[done]));
        detail::set_send_wake_room(0);
        waiting->store(false);
        if (!sent.ok()) co_return;
        ++done;
      }
    }
  }

  typename BroadcastChannel<T>::Sender sender_;
  typename BroadcastChannel<T>::InactiveReceiver inactive_;
  std::unordered_map<Recipient<T>, Subscription, RecipientHash<T>> tasks_;
  std::shared_ptr<std::atomic<bool>> dropping_ = std::make_shared<std::atomic<bool>>(false);
};

class Packet;
using Broadcaster = BasicBroadcaster<Packet>;

}  // namespace orvane
