// How a message type declares its reply: a nested `Reply` type, or a
// specialization of MessageTraits for types that cannot carry one (enums,
// shared records). No declaration means no reply value.
#pragma once

#include <type_traits>
#include <variant>

namespace orvane {

/// The empty reply of messages that answer nothing but "handled".
using Unit = std::monostate;

template <class M>
struct MessageTraits {
  using Reply = void;
};

template <class M>
  requires requires { typename M::Reply; }
struct MessageTraits<M> {
  using Reply = typename M::Reply;
};

template <class M>
using reply_t = typename MessageTraits<M>::Reply;

/// What travels on the reply channel: the reply, or Unit for void.
template <class M>
using reply_value_t = std::conditional_t<std::is_void_v<reply_t<M>>, Unit, reply_t<M>>;

}  // namespace orvane
