// Broadcaster: a source's lossless fan-out of its packets to its subscribers.
// Delivery is paced by the slowest subscriber: a packet stays queued until every
// subscriber's forwarding task has taken it, and the source waits while the
// queue of 8 is full. Packets broadcast while nobody is subscribed are dropped.
#pragma once

#include <unordered_map>
#include <utility>

#include "orvane/actor/recipient.hpp"
#include "orvane/runtime/broadcast_channel.hpp"
#include "orvane/runtime/join_handle.hpp"
#include "orvane/runtime/runtime.hpp"

namespace orvane {

template <class T>
class BasicBroadcaster {
 public:
  static constexpr std::size_t kCapacity = 8;

  BasicBroadcaster() : BasicBroadcaster(BroadcastChannel<T>::create(kCapacity)) {}
  BasicBroadcaster(BasicBroadcaster&&) noexcept = default;
  BasicBroadcaster& operator=(BasicBroadcaster&&) noexcept = default;

  /// Queues the item for every subscriber, waiting while the queue is full; a
  /// closed broadcaster or one without subscribers drops it at once.
  Task<void> broadcast(T item) { (void)co_await sender_.send(std::move(item)); }

  /// Starts forwarding every later item to `recipient`; a recipient with the
  /// same index already subscribed keeps its one forwarding task. Must be
  /// called on the runtime that is to run the forwarding task.
  void subscribe(Recipient<T> recipient) {
    if (tasks_.contains(recipient)) return;
    auto task = spawn(forward(recipient, inactive_.activate()));
    tasks_.emplace(std::move(recipient), std::move(task));
  }

  /// Stops forwarding to the subscriber with the same index, if any.
  void unsubscribe(const Recipient<T>& recipient) {
    auto it = tasks_.find(recipient);
    if (it == tasks_.end()) return;
    it->second.abort();
    tasks_.erase(it);
  }

  /// Closes the channel and waits until every forwarding task has delivered
  /// what was queued for it and ended.
  Task<void> close() {
    sender_.close();
    auto tasks = std::move(tasks_);
    tasks_.clear();
    for (auto& [recipient, handle] : tasks) (void)co_await handle;
  }

  std::size_t subscriber_count() const noexcept { return tasks_.size(); }

 private:
  explicit BasicBroadcaster(std::pair<typename BroadcastChannel<T>::Sender, typename BroadcastChannel<T>::InactiveReceiver> ends)
      : sender_(std::move(ends.first)), inactive_(std::move(ends.second)) {}

  static Task<void> forward(Recipient<T> recipient, typename BroadcastChannel<T>::Receiver receiver) {
    while (auto item = co_await receiver.recv()) {
      // A closed mailbox ends the subscription; the item is dropped for it.
      auto sent = co_await recipient.do_send(std::move(*item));
      if (!sent.ok()) co_return;
    }
  }

  typename BroadcastChannel<T>::Sender sender_;
  typename BroadcastChannel<T>::InactiveReceiver inactive_;
  std::unordered_map<Recipient<T>, JoinHandle<void>, RecipientHash<T>> tasks_;
};

class Packet;
using Broadcaster = BasicBroadcaster<Packet>;

}  // namespace orvane
