// Publish and subscribe between actors. A subject keeps one ObserverSet per
// record type it publishes; others register and unregister through the
// Observer<M> message; the subject publishes with notify_observers, which hands
// every observer its own copy through the waiting send, one after the other.
#pragma once

#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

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

/// Adds an observer; an index already present keeps its entry.
template <class M>
void register_observer(ObserverSet<M>& set, Recipient<M> recipient) {
  ORVANE_DEBUG("actor::observer", "Register Actor " + std::to_string(recipient.index()) + " as observer");
  set.insert(std::move(recipient));
}

/// Removes the observer with the same index, if there is one.
template <class M>
void unregister_observer(ObserverSet<M>& set, const Recipient<M>& recipient) {
  if (set.erase(recipient) != 0) {
    ORVANE_DEBUG("actor::observer", "Unregister Actor " + std::to_string(recipient.index()) + " as observer");
  }
}

/// Offers every observer its own copy; observers whose mailbox turned out
/// closed are pruned afterwards (all entries are tested, only when a send failed).
template <class M>
Task<void> notify_observers(ObserverSet<M>& set, M record) {
  bool failed = false;
  for (const auto& observer : set) {
    auto sent = co_await observer.do_send(M(record));
    if (!sent.ok()) failed = true;
  }
  if (failed) std::erase_if(set, [](const Recipient<M>& r) { return r.is_closed(); });
}

namespace detail {

/// The framework's handler of Observer<M>. A subject exposes its set with
/// `ObserverSet<M>& observers(ObserversOf<M>)`, or replaces the two operations
/// with its own `Task<void> register_observer(Recipient<M>)` /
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
