// The observers of a subject whose records each belong to one key (a sensor,
// say), where most observers want the records of one key only. Offering every
// record to every observer, each turning away all keys but its own, makes a
// record cost as much as there are keys; here a record goes to the observers
// of every key and to those of its own key alone.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "orvane/actor/closed_recipients.hpp"
#include "orvane/actor/observer.hpp"

namespace orvane {

/// Observers of M; `KeyOf{}(record)` gives a record's key, none for a record
/// that only the observers of every key take. A recipient whose `only_key()`
/// is set is filed under that key. As in an ObserverSet, an index has one
/// entry, kept by a second registration and removed by an unregistration
/// with any recipient of that index.
template <class M, class KeyOf>
class KeyedObserverSet {
 public:
  void insert(Recipient<M> recipient) {
    if (every_.contains(recipient)) return;
    if (const auto index = key_of_.find(recipient.index()); index != key_of_.end()) {
      const auto set = by_key_.find(index->second);
      if (set != by_key_.end()) {
        if (set->second.contains(recipient)) return;
        // Its entry was dropped as closed after a failed offer. With its index
        // still filed, no growth would find the empty set it left.
        if (set->second.empty()) by_key_.erase(set);
      }
      key_of_.erase(index);
    }
    const auto key = recipient.only_key();
    if (!key) {
      register_observer(every_, std::move(recipient));
      return;
    }
    // A key whose observers have all gone never gets a record to find their
    // closed mailboxes, so they are dropped as the keyed entries grow, as
    // register_observer does within a set.
    if (key_of_.size() >= kObserversBeforePruning && detail::grows_on_insert(key_of_)) drop_closed_keyed();
    key_of_.emplace(recipient.index(), *key);
    register_observer(by_key_[*key], std::move(recipient));
  }

  void erase(const Recipient<M>& recipient) {
    if (every_.contains(recipient)) {
      unregister_observer(every_, recipient);
      return;
    }
    const auto index = key_of_.find(recipient.index());
    if (index == key_of_.end()) return;
    const auto set = by_key_.find(index->second);
    key_of_.erase(index);
    if (set == by_key_.end()) return;
    unregister_observer(set->second, recipient);
    if (set->second.empty()) by_key_.erase(set);
  }

  /// Offers `record` to the observers of every key, then to those of its own
  /// key (see NotifyObservers): an empty task when all took it at once, else
  /// the task that waits for the rest.
  Task<void> notify_now(M record) {
    const auto key = KeyOf{}(record);
    const auto it = key ? by_key_.find(*key) : by_key_.end();
    if (it == by_key_.end()) return notify_observers_now(every_, std::move(record));
    if (every_.empty()) return notify_observers_now(it->second, std::move(record));
    auto first = notify_observers_now(every_, M(record));
    if (!first.valid()) return notify_observers_now(it->second, std::move(record));
    return notify_rest(std::move(first), it->second, std::move(record));
  }

  /// Keys with observers filed under them.
  std::size_t key_count() const { return by_key_.size(); }

  std::size_t size() const {
    std::size_t n = every_.size();
    for (const auto& [key, set] : by_key_) n += set.size();
    return n;
  }

 private:
  // The key's set stays where it is while this waits: the subject handles
  // nothing else, so no registration can move or drop it (map nodes are
  // stable in any case).
  static Task<void> notify_rest(Task<void> first, ObserverSet<M>& keyed, M record) {
    co_await std::move(first);
    co_await notify_observers(keyed, std::move(record));
  }

  // Drops every closed keyed observer and every key left without one; the
  // index table then holds the open ones alone.
  void drop_closed_keyed() {
    key_of_.clear();
    for (auto set = by_key_.begin(); set != by_key_.end();) {
      erase_closed(set->second);
      if (set->second.empty()) {
        set = by_key_.erase(set);
        continue;
      }
      for (const auto& r : set->second) key_of_.emplace(r.index(), set->first);
      ++set;
    }
  }

  ObserverSet<M> every_;
  std::unordered_map<std::uint64_t, ObserverSet<M>> by_key_;
  std::unordered_map<std::uint64_t, std::uint64_t> key_of_;  // index -> key of every keyed observer
};

template <class M, class KeyOf>
void register_observer(KeyedObserverSet<M, KeyOf>& set, Recipient<M> recipient) {
  set.insert(std::move(recipient));
}

template <class M, class KeyOf>
void unregister_observer(KeyedObserverSet<M, KeyOf>& set, const Recipient<M>& recipient) {
  set.erase(recipient);
}

template <class M, class KeyOf>
Task<void> notify_observers_now(KeyedObserverSet<M, KeyOf>& set, M record) {
  return set.notify_now(std::move(record));
}

}  // namespace orvane
