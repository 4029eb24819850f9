// Publish and subscribe between actors. A subject keeps one ObserverSet (or
// KeyedObserverSet) per record type it publishes; others register and
// unregister through the Observer<M> message; the subject publishes with
// notify_observers, which hands every observer its own copy, one after the
// other, waiting where a mailbox is full.
#pragma once

#include <coroutine>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "orvane/actor/closed_recipients.hpp"
#include "orvane/actor/envelope.hpp"
#include "orvane/actor/recipient.hpp"
#include "orvane/logging/log.hpp"

namespace orvane {

template <class M>
struct Observer {
  enum class Kind { Register, Unregister };
  Kind kind;
  Recipient<M> recipient;

  static Observer Register(Recipient<M> r) { return Observer{Kind::Register, std::move(r)}; }
  static Observer Unregister(Recipient<M> r) { return Observer{Kind::Unregister, std::move(r)}; }
};

/// A subject's observers of one record type, one entry per index.
template <class M>
using ObserverSet = std::unordered_set<Recipient<M>, RecipientHash<M>>;

/// Tag that names the record type when a subject hands out one of its sets.
template <class M>
struct ObserversOf {};

/// Observers a set holds before registrations start dropping the closed ones.
inline constexpr std::size_t kObserversBeforePruning = 16;

namespace detail {

/// Whether one more entry makes an unordered container grow its table.
template <class C>
bool grows_on_insert(const C& c) {
  return static_cast<float>(c.size() + 1) > static_cast<float>(c.bucket_count()) * c.max_load_factor();
}

}  // namespace detail

/// Adds an observer; an index already present keeps its entry. A subject that
/// seldom publishes seldom finds its closed observers, so a registration that
/// would make the set grow its table (from kObserversBeforePruning entries on)
/// drops them first: the growth costs as much as the look at every entry, and
/// the table then grows only when the open observers fill it. However many
/// observers come and go, the set stays within about twice the most open ones.
template <class M>
void register_observer(ObserverSet<M>& set, Recipient<M> recipient) {
  ORVANE_DEBUG("actor::observer", "Register Actor " + std::to_string(recipient.index()) + " as observer");
  if (set.size() >= kObserversBeforePruning && detail::grows_on_insert(set)) erase_closed(set);
  set.insert(std::move(recipient));
}

/// Removes the observer with the same index, if there is one.
template <class M>
void unregister_observer(ObserverSet<M>& set, const Recipient<M>& recipient) {
  if (set.erase(recipient) != 0) {
    ORVANE_DEBUG("actor::observer", "Unregister Actor " + std::to_string(recipient.index()) + " as observer");
  }
}

/// The pending publication of one record: `co_await notify_observers(set, r)`.
/// Every observer is offered its own copy in the set's order, the last one the
/// record itself. An observer with room takes it without waiting; from the
/// first one whose mailbox is full on, the rest go through the waiting send,
/// one after the other, on a coroutine made only then. Observers whose mailbox
/// turned out closed are pruned afterwards (all entries are tested, only when
/// a send failed). Nothing is offered before it is awaited.
template <class M>
class [[nodiscard]] NotifyObservers {
 public:
  NotifyObservers(ObserverSet<M>& set, M record) : set_(&set), record_(std::move(record)) {}
  NotifyObservers(NotifyObservers&&) noexcept = default;
  NotifyObservers(const NotifyObservers&) = delete;

  bool await_ready() {
    bool failed = false;
    for (auto it = set_->begin(); it != set_->end(); ++it) {
      const bool last = std::next(it) == set_->end();
      auto tried = it->try_do_send(last ? std::move(*record_) : M(*record_));
      if (tried.ok()) continue;
      if (tried.error().is_closed()) {
        failed = true;
        continue;
      }
      if (last) record_.reset();
      rest_.emplace(send_rest(*set_, it, std::move(tried).error().into_inner(), std::move(record_), failed));
      return false;
    }
    if (failed) erase_closed(*set_);
    return true;
  }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    return rest_->await_suspend(awaiting);
  }
  void await_resume() {
    if (rest_) rest_->await_resume();
  }

  /// Offers the record now, without an awaiting coroutine: an empty task when
  /// every observer took its copy, else the task that waits for the rest.
  Task<void> offer_now() && {
    if (await_ready()) return {};
    return std::move(*rest_);
  }

 private:
  using Iterator = typename ObserverSet<M>::iterator;

  // `pending` is the copy of the observer at `it`, whose mailbox was full;
  // `record` is there while observers after it remain.
  static Task<void> send_rest(ObserverSet<M>& set, Iterator it, M pending, std::optional<M> record, bool failed) {
    auto sent = co_await it->do_send(std::move(pending));
    if (!sent.ok()) failed = true;
    for (++it; it != set.end(); ++it) {
      // Named, not a temporary of the co_await operand: gcc 12 mishandles a
      // conditional temporary across the suspension.
      M copy = std::next(it) == set.end() ? std::move(*record) : M(*record);
      auto next = co_await it->do_send(std::move(copy));
      if (!next.ok()) failed = true;
    }
    if (failed) erase_closed(set);
  }

  ObserverSet<M>* set_;
  std::optional<M> record_;
  std::optional<Task<void>> rest_;
};

/// Offers every observer its own copy of `record` (see NotifyObservers).
template <class M>
NotifyObservers<M> notify_observers(ObserverSet<M>& set, M record) {
  return NotifyObservers<M>(set, std::move(record));
}

/// The same, started at once, for a handler that is a plain function: it
/// returns this task, which is empty when nothing is left to wait for (an
/// empty handler task means the delivery has happened).
template <class M>
Task<void> notify_observers_now(ObserverSet<M>& set, M record) {
  return NotifyObservers<M>(set, std::move(record)).offer_now();
}

namespace detail {

/// The framework's handler of Observer<M>. A subject exposes its set with
/// `observers(ObserversOf<M>)`, an ObserverSet<M>& or a KeyedObserverSet&,
/// or replaces the two operations with its own
/// `Task<void> register_observer(Recipient<M>)` /
/// `Task<void> unregister_observer(Recipient<M>)`.
template <class A, class M>
struct HandlerFor<A, Observer<M>> {
  static constexpr bool is_sync = false;

  static Task<void> handle(A& actor, Observer<M> message, context_of<A>& ctx) {
    if (message.kind == Observer<M>::Kind::Register) {
      const auto index = message.recipient.index();
      if (index == ctx.id()) {
        ORVANE_WARN("actor::observer", "Actor " + std::to_string(index) + " cannot register itself as observer");
        co_return;
      }
      if constexpr (requires { actor.register_observer(std::move(message.recipient)); }) {
        co_await actor.register_observer(std::move(message.recipient));
      } else {
        register_observer(actor.observers(ObserversOf<M>{}), std::move(message.recipient));
      }
    } else {
      if constexpr (requires { actor.unregister_observer(std::move(message.recipient)); }) {
        co_await actor.unregister_observer(std::move(message.recipient));
      } else {
        unregister_observer(actor.observers(ObserversOf<M>{}), message.recipient);
      }
    }
  }
};

}  // namespace detail
}  // namespace orvane
