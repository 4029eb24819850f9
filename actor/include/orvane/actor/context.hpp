// The execution contexts of actors: the plain Context<A> and the periodic
// CronContext<A>. A context owns the actor's pending error, label, own address,
// mailbox (until the loop takes it), supervisor link and state, and runs the
// actor's life on its task: post_start, the message loop, the stop, post_stop.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "orvane/actor/actor_state.hpp"
#include "orvane/actor/address.hpp"
#include "orvane/actor/signal.hpp"
#include "orvane/actor/supervision.hpp"
#include "orvane/logging/log.hpp"
#include "orvane/runtime/join_handle.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/runtime/select.hpp"
#include "orvane/runtime/time.hpp"

namespace orvane {

/// Makes a periodic actor's task due (true) or holds it until a true tick (false).
struct CronTick {
  bool due = true;
};

namespace detail {

/// Messages an actor handles in one run of its task before it lets others run.
inline constexpr unsigned kMessagesBeforeYield = 64;

/// The delay between the end of a periodic task and its next run.
inline std::atomic<std::int64_t> cron_delay_ns{1'000'000'000};

template <class A, bool Cron>
struct ContextTexts;

template <class A>
struct ContextTexts<A, false> {
  static constexpr const char* target = "actor::context";
  static constexpr const char* self_supervisor = "Could not set the actor itself as supervisor";
};

template <class A>
struct ContextTexts<A, true> {
  static constexpr const char* target = "actor::cron";
  static constexpr const char* self_supervisor = "cannot set the actor itself as supervisor";
};

}  // namespace detail

namespace testing {
/// Shortens the periodic delay for tests; production keeps one second.
inline void set_cron_delay(std::chrono::nanoseconds delay) { detail::cron_delay_ns.store(delay.count()); }
}  // namespace testing

/// What every actor context holds and does: the pending error, label, own
/// address, mailbox (until the loop takes it), supervisor link and state; the
/// supervisor reports; and the run that ends with Terminated and the last line.
/// `Texts` gives the target and the refusal text of set_supervisor. A context
/// type derives from it and supplies `processing`.
template <class A, class Texts>
class ContextBase {
 public:
  using Error = typename A::Error;
  using SupervisorLink = std::optional<Recipient<SupervisionEvent<A>>>;

  ContextBase(std::string label, Address<A> address, Mailbox<A> mailbox)
      : label_(std::move(label)), address_(std::move(address)), mailbox_(std::move(mailbox)) {}
  ContextBase(ContextBase&&) noexcept = default;
  ContextBase& operator=(ContextBase&&) noexcept = default;

  std::uint64_t id() const noexcept { return address_.index(); }
  const std::string& label() const noexcept { return label_; }
  const Address<A>& address() const noexcept { return address_; }
  ActorState state() const noexcept { return state_; }
  void set_state(ActorState s) noexcept { state_ = s; }
  const SupervisorLink& supervisor() const noexcept { return supervisor_; }
  std::optional<Mailbox<A>> take_mailbox() { return std::exchange(mailbox_, std::nullopt); }
  bool has_pending_error() const noexcept { return pending_error_.has_value(); }
  std::optional<Error> take_pending_error() { return std::exchange(pending_error_, std::nullopt); }

  /// Stops the actor from one of its own handlers, optionally with an error
  /// that replaces any earlier one.
  void stop(std::optional<Error> error = std::nullopt) {
    if (error) pending_error_ = std::move(error);
    state_ = ActorState::Stopping;
    report_state();
  }

  /// Ends the actor from one of its own handlers with an error, without asking
  /// `stopping`: the loop ends after the current handler and post_stop runs.
  void terminate(Error error) {
    pending_error_ = std::move(error);
    state_ = ActorState::Stopped;
    report_state();
  }

  /// Sets or clears the supervisor link; the actor itself is refused.
  void set_supervisor(SupervisorLink recipient) {
    if (recipient) {
      ORVANE_DEBUG(Texts::target, "Set Actor " + std::to_string(recipient->index()) + " as supervisor");
      if (recipient->index() == id()) {
        ORVANE_WARN(Texts::target, Texts::self_supervisor);
        return;
      }
      supervisor_ = std::move(recipient);
      return;
    }
    if (auto previous = std::exchange(supervisor_, std::nullopt)) {
      previous.reset();
      ORVANE_DEBUG(Texts::target, "Unset supervisor");
    }
  }

  void notify_supervisor(SupervisionEvent<A> event) { try_notify_supervisor(supervisor_, std::move(event)); }

  void report_state() {
    notify_supervisor(SupervisionEvent<A>{typename SupervisionEvent<A>::StateChanged{address_, state_}});
  }

  void report_error(Error error) {
    notify_supervisor(SupervisionEvent<A>{typename SupervisionEvent<A>::Error{address_, std::move(error)}});
  }

  /// Runs the context's `processing`, reports the end to the supervisor and
  /// writes the last line.
  Task<void> run(A& actor, Mailbox<A> mailbox, const std::string& label) {
    auto end = co_await static_cast<context_of<A>*>(this)->processing(actor, std::move(mailbox));
    notify_supervisor(SupervisionEvent<A>{typename SupervisionEvent<A>::Terminated{address_, std::move(end)}});
    ORVANE_DEBUG("actor::actor", "Actor " + label + " stopped");
  }

 protected:
  std::optional<Error> pending_error_;
  std::string label_;
  Address<A> address_;
  std::optional<Mailbox<A>> mailbox_;
  SupervisorLink supervisor_;
  ActorState state_ = ActorState::Initial;
};

/// The framework's own loop, plain or periodic.
template <class A, bool Cron>
class BasicContext : public ContextBase<A, detail::ContextTexts<A, Cron>> {
  using Base = ContextBase<A, detail::ContextTexts<A, Cron>>;

 public:
  using Error = typename A::Error;
  static constexpr bool is_cron = Cron;
  using Base::Base;

  /// The actor's life on its task; the result is the error it ends with.
  Task<std::optional<Error>> processing(A& actor, Mailbox<A> mailbox_value) {
    using Texts = detail::ContextTexts<A, Cron>;
    std::optional<Mailbox<A>> mailbox(std::move(mailbox_value));
    auto started = co_await actor.post_start(*self());
    if (!started.ok()) co_return std::move(started).error();

    ORVANE_DEBUG(Texts::target, "Actor " + this->label_ + " started");
    this->state_ = ActorState::Running;
    this->report_state();

    std::optional<Error> loop_error = co_await processing_loop(actor, *mailbox);

    if (this->state_ != ActorState::Stopped) {
      this->state_ = ActorState::Stopped;
      this->report_state();
    }
    mailbox.reset();
    auto stopped = co_await actor.post_stop(*self());
    if (loop_error) co_return loop_error;
    if (!stopped.ok()) co_return std::move(stopped).error();
    co_return std::nullopt;
  }

  // Periodic part, used by CronContext only.
  std::optional<JoinHandle<void>> cron_timer;
  bool cron_armed = false;

 private:
  using Self = context_of<A>;
  Self* self() { return static_cast<Self*>(this); }

  Task<std::optional<Error>> processing_loop(A& actor, Mailbox<A>& mailbox) {
    using Texts = detail::ContextTexts<A, Cron>;
    auto& state = this->state_;
    unsigned handled = 0;
    std::uint64_t run = orvane::detail::current_task_epoch();
    while (state == ActorState::Running) {
      // A handler that finishes without waiting resumes this loop from its own
      // frame, so a mailbox that never runs dry would pile those frames up on
      // the stack (where the compiler makes no tail call of the resumption):
      // after many messages in one run of its task, the loop gives its thread
      // away, which unwinds them. A run that ended on its own unwound them too.
      if (const auto now = orvane::detail::current_task_epoch(); now != run) {
        run = now;
        handled = 0;
      }
      if (++handled == detail::kMessagesBeforeYield) {
        co_await yield_now();
      }
      if constexpr (Cron) {
        if (!cron_armed) co_await arm(actor);
      }
      // What is queued already is taken without an awaiter: the mailbox is
      // armed only when it has been drained.
      std::optional<Envelope<A>> envelope = mailbox.try_recv();
      if (!envelope) envelope = co_await mailbox.recv();
      if (!envelope) {
        ORVANE_WARN(Texts::target, "Mailbox is dropped, terminate the actor");
        state = ActorState::Stopped;
        this->report_state();
      } else {
        {
          auto delivery = (*envelope)->handle(actor, *self());
          if (delivery.valid()) co_await std::move(delivery);
        }
        envelope.reset();
        if (this->pending_error_ && state == ActorState::Running) {
          state = ActorState::Stopping;
          this->report_state();
        }
      }

      if (state == ActorState::Stopped) co_return this->take_pending_error();
      if (state == ActorState::Stopping) {
        auto aside = this->take_pending_error();
        auto keep = co_await actor.stopping(*self());
        if (!keep.ok()) co_return std::move(keep).error();
        if (!*keep) co_return aside;
        if (aside) this->report_error(std::move(*aside));
        state = ActorState::Running;
        this->report_state();
      }
    }
    co_return this->take_pending_error();
  }

  Task<void> arm(A& actor) {
    co_await actor.task(*self());
    cron_armed = true;
    auto delay = std::chrono::nanoseconds(detail::cron_delay_ns.load());
    // A handle still in the slot is released without aborting its timer.
    cron_timer = spawn(tick_after(this->address_, delay));
  }

  static Task<void> tick_after(Address<A> address, std::chrono::nanoseconds delay) {
    co_await sleep(delay);
    (void)co_await address.do_send(CronTick{true});
  }
};

/// The plain context most actors run in.
template <class A>
class Context : public BasicContext<A, false> {
 public:
  using BasicContext<A, false>::BasicContext;
};

/// The context of a periodic actor: the actor's `task` runs at start and again
/// one second after each run has ended, between messages.
template <class A>
class CronContext : public BasicContext<A, true> {
 public:
  using BasicContext<A, true>::BasicContext;
};

}  // namespace orvane
