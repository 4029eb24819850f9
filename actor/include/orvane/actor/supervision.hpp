// Supervision events: a child's reports to its supervisor. Reports never wait:
// an event is offered once and lost when the supervisor's mailbox is full or
// closed; without a supervisor, errors go to the log instead.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "orvane/actor/actor_state.hpp"
#include "orvane/actor/recipient.hpp"
#include "orvane/logging/log.hpp"

namespace orvane {

template <class A>
struct SupervisionEvent {
  /// The child recorded an error, but its `stopping` hook kept it running.
  struct Error {
    Address<A> address;
    typename A::Error error;
  };
  /// The child's task has finished its stop, possibly with an error.
  struct Terminated {
    Address<A> address;
    std::optional<typename A::Error> error;
  };
  /// The child's state has just changed.
  struct StateChanged {
    Address<A> address;
    ActorState state;
  };

  std::variant<Error, Terminated, StateChanged> event;

  const Address<A>& address() const {
    return std::visit([](const auto& e) -> const Address<A>& { return e.address; }, event);
  }
};

/// Offers `event` to the supervisor without waiting, or logs errors when there
/// is none.
template <class A>
void try_notify_supervisor(const std::optional<Recipient<SupervisionEvent<A>>>& link, SupervisionEvent<A> event) {
  if (link) {
    (void)link->try_do_send(std::move(event));
    return;
  }
  using Ev = SupervisionEvent<A>;
  if (auto* e = std::get_if<typename Ev::Error>(&event.event)) {
    ORVANE_WARN("actor::actor", "Actor " + std::to_string(e->address.index()) + " error: " + report(e->error));
  } else if (auto* t = std::get_if<typename Ev::Terminated>(&event.event); t != nullptr && t->error) {
    ORVANE_ERROR("actor::actor", "Actor " + std::to_string(t->address.index()) + " error: " + report(*t->error));
  }
}

}  // namespace orvane
