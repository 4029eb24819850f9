// Envelopes: one message on its way to an actor, with the optional sending half
// of its reply channel, type-erased behind EnvelopeProxy<A>. Delivery runs the
// actor's handler and passes the result to whoever waits for it.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "orvane/actor/message.hpp"
#include "orvane/logging/log.hpp"
#include "orvane/runtime/detail/frame_pool.hpp"
#include "orvane/runtime/oneshot.hpp"
#include "orvane/runtime/result.hpp"
#include "orvane/runtime/task.hpp"

namespace orvane {

/// The execution context type an actor runs in.
template <class A>
using context_of = typename A::ContextType;

template <class R>
class Replier;

namespace detail {

/// How actor A handles message M. The primary template uses the actor's own
/// handler: `Reply handle(M)` is synchronous, `Task<Reply> handle(M, Context&)`
/// asynchronous. The framework specializes it for its own messages.
template <class A, class M>
struct HandlerFor {
  static constexpr bool is_sync = requires(A& a, M m) { a.handle(std::move(m)); };

  // The message comes straight from the envelope: the handler's own parameter
  // is the only copy made of it on the way.
  static auto handle(A& actor, M&& message, context_of<A>& ctx) {
    if constexpr (is_sync) {
      return actor.handle(std::move(message));
    } else {
      return actor.handle(std::move(message), ctx);
    }
  }
};

template <class A, class M>
inline constexpr bool is_sync_handler_v = HandlerFor<A, M>::is_sync;

/// A handler `Task<void> handle(M, Context&, Replier<Reply>)` answers through
/// the replier, when it chooses, instead of with its result.
template <class A, class M>
inline constexpr bool is_deferred_handler_v =
    requires(A& a, M m, context_of<A>& ctx, Replier<reply_value_t<M>> r) { a.handle(std::move(m), ctx, std::move(r)); };

/// Empties an envelope's message slot when delivery leaves, also by an
/// exception: a second delivery then finds nothing to do.
template <class M>
struct ClearOnExit {
  std::optional<M>& slot;
  ~ClearOnExit() { slot.reset(); }
};

/// Delivers a result nobody waits for: an error is logged without its text.
template <class R>
void drop_unrequested_result(R& result, std::uint64_t actor_id) {
  if constexpr (is_result_v<R>) {
    if (!result.ok()) ORVANE_DEBUG("actor::message", "Ignoring error in actor " + std::to_string(actor_id));
  }
}

}  // namespace detail

/// The answer to one request, held by a handler that answers after it has
/// returned: the work goes on elsewhere while the actor serves its mailbox.
/// A replier dropped without an answer ends the requester's wait with a
/// receive error, as an actor that ends before a handler answers does.
template <class R>
class Replier {
 public:
  Replier(std::optional<OneShotSender<R>> sender, std::uint64_t actor_id)
      : sender_(std::move(sender)), actor_id_(actor_id) {}
  Replier(Replier&&) noexcept = default;
  Replier& operator=(Replier&&) noexcept = default;

  /// True when the requester has stopped waiting.
  bool abandoned() const noexcept { return sender_ && sender_->is_closed(); }

  /// Answers once; a result nobody asked for is dropped as a handler's is.
  void send(R value) && {
    if (sender_) {
      (void)sender_->send(std::move(value));
      sender_.reset();
    } else {
      detail::drop_unrequested_result(value, actor_id_);
    }
  }

 private:
  std::optional<OneShotSender<R>> sender_;
  std::uint64_t actor_id_;
};

template <class A>
class EnvelopeProxy {
 public:
  virtual ~EnvelopeProxy() = default;

  // Envelopes come from the runtime's block pool: every message makes one and
  // the receiving side drops it, often on another thread.
  static void* operator new(std::size_t size) { return detail::allocate_frame(size); }
  static void operator delete(void* block, std::size_t size) noexcept { detail::free_frame(block, size); }

  /// Delivers the message. An empty task means delivery already happened
  /// (synchronous handlers, and asynchronous ones that finished without
  /// waiting); otherwise the loop awaits it, then releases it, then the
  /// envelope. A second delivery does nothing.
  virtual Task<void> handle(A& actor, context_of<A>& ctx) = 0;
};

/// One message on its way to an actor of type A; moved, never copied.
template <class A>
using Envelope = std::unique_ptr<EnvelopeProxy<A>>;

/// Envelope kind for messages with an asynchronous handler.
template <class A, class M>
class DefaultEnvelopeProxy final : public EnvelopeProxy<A> {
 public:
  using ReplySender = OneShotSender<reply_value_t<M>>;

  DefaultEnvelopeProxy(std::optional<ReplySender>&& reply, M&& message)
      : reply_(std::move(reply)), message_(std::move(message)) {}

  Task<void> handle(A& actor, context_of<A>& ctx) override {
    if constexpr (detail::is_deferred_handler_v<A, M>) {
      return defer(actor, ctx);
    } else {
      using Delivery = decltype(detail::HandlerFor<A, M>::handle(actor, std::declval<M>(), ctx));
      if constexpr (std::is_same_v<Delivery, Task<void>>) {
        // Nobody waits for a reply and there is no result to drop: the
        // handler's own task is the whole delivery, without a frame around it.
        if (!reply_) {
          if (!message_) return {};
          detail::ClearOnExit<M> clear{message_};
          return detail::HandlerFor<A, M>::handle(actor, std::move(*message_), ctx);
        }
      }
      return deliver(actor, ctx);
    }
  }

  std::optional<M> take_message() {
    auto out = std::move(message_);
    message_.reset();
    return out;
  }

 private:
  // The reply channel and the message, taken out for one delivery. Nothing
  // when the message has gone, or when its requester stopped waiting: that
  // cancels the handler, and the message stays in the envelope and goes with it.
  std::optional<std::pair<std::optional<ReplySender>, M>> take_delivery() {
    auto reply = std::move(reply_);
    reply_.reset();
    if (reply && reply->is_closed()) return std::nullopt;
    if (!message_) return std::nullopt;
    std::optional<std::pair<std::optional<ReplySender>, M>> taken(std::in_place, std::move(reply), std::move(*message_));
    message_.reset();
    return taken;
  }

  Task<void> deliver(A& actor, context_of<A>& ctx) {
    auto taken = take_delivery();
    if (!taken) co_return;
    auto& reply = taken->first;
    M& message = taken->second;
    if constexpr (std::is_void_v<reply_t<M>>) {
      // A handler that finished without waiting may hand back an empty task.
      auto delivery = detail::HandlerFor<A, M>::handle(actor, std::move(message), ctx);
      if (delivery.valid()) co_await std::move(delivery);
      if (reply) (void)reply->send(Unit{});
    } else {
      auto result = co_await detail::HandlerFor<A, M>::handle(actor, std::move(message), ctx);
      if (reply) {
        (void)reply->send(std::move(result));
      } else {
        detail::drop_unrequested_result(result, ctx.id());
      }
    }
  }

  /// The handler gets the reply channel and answers when it chooses.
  Task<void> defer(A& actor, context_of<A>& ctx) {
    auto taken = take_delivery();
    if (!taken) co_return;
    auto& reply = taken->first;
    M& message = taken->second;
    auto delivery = actor.handle(std::move(message), ctx, Replier<reply_value_t<M>>(std::move(reply), ctx.id()));
    if (delivery.valid()) co_await std::move(delivery);
  }

  std::optional<ReplySender> reply_;
  std::optional<M> message_;
};

/// Envelope kind for messages with a synchronous handler: the handler runs even
/// when the requester has gone, and results nobody waits for are dropped silently.
template <class A, class M>
class SyncEnvelopeProxy final : public EnvelopeProxy<A> {
 public:
  using ReplySender = OneShotSender<reply_value_t<M>>;

  SyncEnvelopeProxy(std::optional<ReplySender>&& reply, M&& message)
      : reply_(std::move(reply)), message_(std::move(message)) {}

  Task<void> handle(A& actor, context_of<A>& ctx) override {
    if (!message_) return {};
    auto reply = std::move(reply_);
    reply_.reset();
    if constexpr (std::is_void_v<reply_t<M>>) {
      {
        detail::ClearOnExit<M> clear{message_};
        detail::HandlerFor<A, M>::handle(actor, std::move(*message_), ctx);
      }
      if (reply && !reply->is_closed()) (void)reply->send(Unit{});
    } else {
      auto result = [&] {
        detail::ClearOnExit<M> clear{message_};
        return detail::HandlerFor<A, M>::handle(actor, std::move(*message_), ctx);
      }();
      if (reply && !reply->is_closed()) (void)reply->send(std::move(result));
    }
    return {};
  }

  std::optional<M> take_message() {
    auto out = std::move(message_);
    message_.reset();
    return out;
  }

 private:
  std::optional<ReplySender> reply_;
  std::optional<M> message_;
};

/// The envelope kind that carries M to A.
template <class A, class M>
using envelope_proxy_t =
    std::conditional_t<detail::is_sync_handler_v<A, M>, SyncEnvelopeProxy<A, M>, DefaultEnvelopeProxy<A, M>>;

namespace detail {

/// Packs a message the caller gives up: it is moved once, into the envelope.
template <class A, class M>
Envelope<A> pack(M&& message, std::optional<OneShotSender<reply_value_t<M>>>&& reply) {
  return Envelope<A>(new envelope_proxy_t<A, M>(std::move(reply), std::move(message)));
}

}  // namespace detail

template <class A, class M>
Envelope<A> make_envelope(M message, std::optional<OneShotSender<reply_value_t<M>>> reply) {
  return detail::pack<A, M>(std::move(message), std::move(reply));
}

namespace detail {

/// Takes the message back out of an envelope that make_envelope<A, M> built
/// and a send refused: its kind is known, so no type check is paid for it.
template <class A, class M>
M take_back(Envelope<A> envelope) {
  auto* proxy = static_cast<envelope_proxy_t<A, M>*>(envelope.get());
  return std::move(*proxy->take_message());
}

}  // namespace detail

/// Takes the message back out of an envelope that a failed send built. Any
/// other envelope is a programming error.
template <class A, class M>
M unpack(Envelope<A> envelope) {
  auto* proxy = dynamic_cast<envelope_proxy_t<A, M>*>(envelope.get());
  if (proxy == nullptr) throw std::logic_error("unpack: the envelope carries another message type");
  auto message = proxy->take_message();
  if (!message) throw std::logic_error("unpack: the envelope holds no message");
  return std::move(*message);
}

}  // namespace orvane
