// Dropping registrations whose owner has gone. A recipient kept in a set only
// to be handed on later (to sensors or sources created afterwards) is never
// posted to by its keeper, so its closed channel is not noticed otherwise.
#pragma once

#include <unordered_set>

namespace orvane {

/// Removes from `set` every recipient whose channel has closed.
template <class Set>
void erase_closed(Set& set) {
  std::erase_if(set, [](const auto& recipient) { return recipient.is_closed(); });
}

}  // namespace orvane
