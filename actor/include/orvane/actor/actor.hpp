// Actor<A>: the base every actor type derives from (CRTP). It gives the actor
// its default life-cycle hooks and the two ways to bring it to life, `create`
// and `run`. Everything is bound at compile time; the only indirection on the
// message path is the envelope's.
//
//   class Counter : public orvane::Actor<Counter> {
//    public:
//     using Error = orvane::MessageError;
//     orvane::Task<void> handle(Increment, Context<Counter>&);   // asynchronous
//     int handle(Get);                                         // synchronous
//   };
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvane/actor/context.hpp"
#include "orvane/actor/observer.hpp"
#include "orvane/runtime/runtime.hpp"

namespace orvane {

/// What `create` and `run` give back: the actor's address and its task's join handle.
template <class A>
struct Spawned {
  Address<A> address;
  JoinHandle<void> handle;
};

template <class A>
class Actor {
 public:
  /// The context the actor runs in; a periodic actor redeclares it as CronContext<A>.
  using ContextType = Context<A>;
  /// Slots of the actor's mailbox; an actor type may redeclare it.
  static constexpr std::size_t mailbox_capacity = 8;

  // Default hooks; an actor type hides the ones it needs.
  template <class Ctx>
  Result<void, typename Ctx::Error> pre_start(Ctx&) {
    return {};
  }
  template <class Ctx>
  Task<Result<void, typename Ctx::Error>> post_start(Ctx&) {
    co_return Result<void, typename Ctx::Error>();
  }
  template <class Ctx>
  Task<Result<bool, typename Ctx::Error>> stopping(Ctx&) {
    co_return false;
  }
  template <class Ctx>
  Task<Result<void, typename Ctx::Error>> post_stop(Ctx&) {
    co_return Result<void, typename Ctx::Error>();
  }

  /// Creates the actor on the current runtime: the constructor builds the
  /// actor value (it may fail), `pre_start` runs here in the creator, then the
  /// actor's task is spawned.
  template <class Ctor, class Self = A>
  static Result<Spawned<Self>, typename Self::Error> create(
      std::string_view label, std::optional<Recipient<SupervisionEvent<std::type_identity_t<Self>>>> supervisor,
      Ctor&& constructor);

  /// Starts an actor whose value exists already, without a supervisor.
  template <class Self = A>
  static Result<Spawned<Self>, typename Self::Error> run(std::type_identity_t<Self> actor, std::string_view label);

 private:
  template <class Self = A>
  static Result<Spawned<Self>, typename Self::Error> start(context_of<Self> ctx, Self actor, log::SpanRef span);
};

namespace detail {
/// The actor's task: the panic capture around the context's run.
template <class A>
struct ActorTask {
  static Task<void> body(context_of<A> ctx, A actor, Mailbox<A> mailbox, std::string label);
  static Task<void> guarded(context_of<A> ctx, A actor, Mailbox<A> mailbox, std::string label);
};
}  // namespace detail

namespace detail {

inline log::SpanRef make_actor_span(std::uint64_t id, const std::string& label) {
  return log::make_span(log::Level::Error, "actor::actor", "Actor",
                        {log::Field{"id", id}, log::Field{"label", label}});
}

inline Runtime& current_runtime_or_throw() {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) throw std::logic_error("actors must be created where a runtime is current");
  return *rt;
}

}  // namespace detail

template <class A>
template <class Ctor, class Self>
Result<Spawned<Self>, typename Self::Error> Actor<A>::create(
    std::string_view label, std::optional<Recipient<SupervisionEvent<std::type_identity_t<Self>>>> supervisor,
    Ctor&& constructor) {
  detail::current_runtime_or_throw();
  auto [address, mailbox] = make_mailbox<A>(A::mailbox_capacity);
  context_of<A> ctx(std::string(label), address, std::move(mailbox));
  auto span = detail::make_actor_span(ctx.id(), ctx.label());
  std::optional<A> actor;
  {
    log::SpanGuard entered(span);
    ctx.set_supervisor(std::move(supervisor));
    Result<A, typename A::Error> built = std::invoke(std::forward<Ctor>(constructor), ctx);
    if (!built.ok()) return err(std::move(built).error());
    actor.emplace(std::move(built).value());
    ORVANE_DEBUG("actor::actor", "Actor " + ctx.label() + " created");
  }
  return start(std::move(ctx), std::move(*actor), std::move(span));
}

template <class A>
template <class Self>
Result<Spawned<Self>, typename Self::Error> Actor<A>::run(std::type_identity_t<Self> actor, std::string_view label) {
  detail::current_runtime_or_throw();
  auto [address, mailbox] = make_mailbox<A>(A::mailbox_capacity);
  context_of<A> ctx(std::string(label), address, std::move(mailbox));
  auto span = detail::make_actor_span(ctx.id(), ctx.label());
  {
    log::SpanGuard entered(span);
    ORVANE_DEBUG("actor::actor", "Actor " + ctx.label() + " created");
  }
  return start(std::move(ctx), std::move(actor), std::move(span));
}

template <class A>
template <class Self>
Result<Spawned<Self>, typename Self::Error> Actor<A>::start(context_of<Self> ctx, Self actor, log::SpanRef span) {
  std::optional<Mailbox<A>> mailbox = ctx.take_mailbox();
  {
    log::SpanGuard entered(span);
    auto pre = actor.pre_start(ctx);
    // On failure the mailbox, the actor value and the context go here, in the
    // creator; children that pre_start created are held by the actor value and
    // are aborted with it.
    if (!pre.ok()) return err(std::move(pre).error());
    ctx.set_state(ActorState::Created);
    ctx.report_state();
  }
  Address<A> address = ctx.address();
  std::string label = ctx.label();
  // With the actor's span filtered out, the creator's span is attached instead.
  auto attached = span ? span : log::current_span();
  auto handle = detail::current_runtime_or_throw().spawn(
      detail::ActorTask<Self>::body(std::move(ctx), std::move(actor), std::move(*mailbox), std::move(label)),
      std::move(attached));
  return Spawned<A>{std::move(address), std::move(handle)};
}

template <class A>
Task<void> detail::ActorTask<A>::body(context_of<A> ctx, A actor, Mailbox<A> mailbox, std::string label) {
  std::optional<std::string> panic;
  bool panicked = false;
  try {
    co_await guarded(std::move(ctx), std::move(actor), std::move(mailbox), label);
  } catch (...) {
    // The inner frames, with the context, the actor value and the mailbox, are
    // gone by now: no hook runs and nothing is reported.
    panicked = true;
    panic = detail::describe_exception(std::current_exception());
  }
  if (panicked) {
    ORVANE_ERROR("actor::actor",
                 "Actor " + label + " panicked: " + panic.value_or("could not capture the panic message"));
  }
}

template <class A>
Task<void> detail::ActorTask<A>::guarded(context_of<A> ctx_value, A actor_value, Mailbox<A> mailbox,
                                         std::string label) {
  std::optional<context_of<A>> ctx(std::move(ctx_value));
  std::optional<A> actor(std::move(actor_value));
  co_await ctx->run(*actor, std::move(mailbox), label);
  ctx.reset();  // the context first, then the actor value
  actor.reset();
}

namespace detail {

template <class A>
struct HandlerFor<A, Signal> {
  static constexpr bool is_sync = false;
  static Task<void> handle(A&, Signal signal, context_of<A>& ctx) {
    ctx.set_state(signal == Signal::Terminate ? ActorState::Stopped : ActorState::Stopping);
    ctx.report_state();
    co_return;
  }
};

template <class A>
struct HandlerFor<A, Supervisor<A>> {
  static constexpr bool is_sync = false;
  static Task<void> handle(A&, Supervisor<A> message, context_of<A>& ctx) {
    ctx.set_supervisor(std::move(message.recipient));
    co_return;
  }
};

template <class A>
struct HandlerFor<A, CronTick> {
  static constexpr bool is_sync = false;
  static Task<void> handle(A&, CronTick tick, context_of<A>& ctx) {
    if (auto timer = std::exchange(ctx.cron_timer, std::nullopt)) timer->abort();
    ctx.cron_armed = !tick.due;
    co_return;
  }
};

}  // namespace detail

/// Stops a child the way every parent does: Signal::Terminate through the
/// waiting send (abort when it cannot be posted), then wait for its task.
/// `child` is anything that posts a Signal and knows the actor's id: an
/// address, a recipient of Signal or a source address.
template <class Child>
Task<void> stop_child(const Child& child, JoinHandle<void>& handle, std::string_view target) {
  auto posted = co_await child.do_send(Signal::Terminate);
  if (!posted.ok()) {
    ORVANE_WARN(target, "Could not stop Actor " + std::to_string(child.index()) + ": " + report(posted.error()));
    handle.abort();
  }
  ORVANE_DEBUG(target, "Waiting for Actor " + std::to_string(child.index()) + " to stop");
  (void)co_await handle;
}

/// A child actor held by its parent. If the parent ends without stopping it
/// (a failed start, a panic, an abort), the child's task is aborted.
template <class A>
class ChildActor {
 public:
  ChildActor(Spawned<A> spawned) : address_(std::move(spawned.address)), handle_(std::move(spawned.handle)) {}
  ChildActor(ChildActor&&) noexcept = default;
  ChildActor& operator=(ChildActor&& other) noexcept {
    if (this != &other) {
      abort();
      address_ = std::move(other.address_);
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  ~ChildActor() { abort(); }

  const Address<A>& address() const noexcept { return *address_; }
  JoinHandle<void>& handle() noexcept { return handle_; }

  /// Stops the child and waits for its end.
  Task<void> stop(std::string_view target) {
    co_await stop_child(*address_, handle_, target);
  }

 private:
  void abort() {
    if (handle_.valid() && !handle_.is_finished()) handle_.abort();
  }
  std::optional<Address<A>> address_;
  JoinHandle<void> handle_;
};

}  // namespace orvane
