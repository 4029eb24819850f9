// BroadcastChannel<T>: a bounded multi-consumer queue where every active
// receiver sees every value sent after it was activated. A value stays queued
// until each receiver that counts for it has taken it; a full queue makes the
// sender wait (nothing is ever dropped to make room), and a send while no
// receiver is active fails at once instead of waiting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "orvane/runtime/detail/inline_list.hpp"
#include "orvane/runtime/detail/ring.hpp"
#include "orvane/runtime/detail/spin_lock.hpp"
#include "orvane/runtime/result.hpp"
#include "orvane/runtime/select.hpp"
#include "orvane/runtime/task.hpp"
#include "orvane/runtime/waker.hpp"

namespace orvane {

/// Why a broadcast value was not queued; the value is handed back.
template <class T>
struct BroadcastSendError {
  enum class Kind { Closed, NoReceivers };
  Kind kind;
  T value;
};

namespace detail {

template <class T>
class BroadcastState {
 public:
  explicit BroadcastState(std::size_t capacity) : capacity_(capacity) {}

  enum class Offer { Queued, Full, Closed, NoReceivers };

  /// `waker`, when given, is moved from if it is registered.
  Offer offer(T& value, Waker* waker) {
    Wakers to_wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Offer::Closed;
      if (active_ == 0) return Offer::NoReceivers;
      if (queue_.size() >= capacity_.load(std::memory_order_relaxed)) {
        if (waker != nullptr) send_wakers_.push_back(std::move(*waker));
        return Offer::Full;
      }
      queue_.push_back(Slot{std::move(value), active_});
      if (!recv_wakers_.empty()) {
        take_parked(to_wake);
        note_sole_parked_locked();
      }
    }
    if (!to_wake.empty()) wake_all(to_wake);
    return Offer::Queued;
  }

  void close() {
    Wakers to_wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      take_parked(to_wake);
      take_all(send_wakers_, to_wake);
      take_room_waker(to_wake);
      note_sole_parked_locked();
    }
    wake_all(to_wake);
  }

  /// Registers the waker of a sender that waits for room beside other sources;
  /// true, without registering, when an offer would not find the queue full.
  bool arm_room(const Waker& waker) {
    std::lock_guard lock(mu_);
    if (closed_ || active_ == 0 || queue_.size() < capacity_.load(std::memory_order_relaxed)) return true;
    room_waker_ = waker;
    return false;
  }

  void disarm_room() noexcept {
    Waker dropped;
    std::lock_guard lock(mu_);
    dropped = std::move(room_waker_);
  }

  bool is_closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t active() {
    std::lock_guard lock(mu_);
    return active_;
  }

  std::size_t len() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  /// True while the receiver `id` is the only active one and waits for a
  /// value in an empty queue of an open channel: it holds no value then, and
  /// only an offer or the close wakes it. A value its sender hands on to the
  /// same place by other means meanwhile comes after everything the receiver
  /// took and before everything offered later.
  /// Read without the lock: only an offer, the close, an activation or the
  /// receiver's end changes it, and the sender that asks makes the first three.
  bool is_sole_parked(std::uint64_t id) const noexcept {
    return sole_parked_.load(std::memory_order_acquire) == id + 1;
  }

  struct Position {
    std::uint64_t next_seq;
    std::uint64_t id;
  };

  /// A new active receiver positioned at the tail of the queue.
  Position activate() {
    std::lock_guard lock(mu_);
    ++active_;
    note_sole_parked_locked();
    return Position{head_seq_ + queue_.size(), next_id_++};
  }

  /// Withdraws the waker of receiver `id`, whose wait ended without a wake
  /// (its task was aborted there).
  void unpark(std::uint64_t id) noexcept {
    Wakers dropped;
    std::lock_guard lock(mu_);
    std::erase_if(recv_wakers_, [&](Parked& p) {
      if (p.id != id) return false;
      dropped.push_back(std::move(p.waker));
      return true;
    });
    note_sole_parked_locked();
  }

  /// Releases a receiver's share of every value it has not taken.
  void deactivate(std::uint64_t next_seq) {
    Wakers to_wake;
    Dropped dropped;
    {
      std::lock_guard lock(mu_);
      --active_;
      for (auto seq = std::max(next_seq, head_seq_); seq < head_seq_ + queue_.size(); ++seq) {
        --queue_[seq - head_seq_].pending;
      }
      pop_taken_locked(dropped, to_wake);
      note_sole_parked_locked();
    }
    wake_all(to_wake);
  }

  enum class Take { Value, Empty, End };

  std::size_t capacity() const noexcept { return capacity_.load(std::memory_order_relaxed); }

  /// Moves the limit on queued values. Values already queued stay when it
  /// shrinks (offers are refused until the queue is below it); senders
  /// waiting for room offer again when it grows.
  void set_capacity(std::size_t capacity) {
    Wakers to_wake;
    {
      std::lock_guard lock(mu_);
      const bool grows = capacity > capacity_.load(std::memory_order_relaxed);
      capacity_.store(capacity, std::memory_order_relaxed);
      if (grows) wake_senders_locked(to_wake);
    }
    if (!to_wake.empty()) wake_all(to_wake);
  }

  /// Releases the receiver's share of the first `n` of the `held` values
  /// from `next_seq` on.
  void release(std::uint64_t& next_seq, std::size_t& held, std::size_t n) {
    Wakers to_wake;
    Dropped dropped;
    {
      std::lock_guard lock(mu_);
      std::size_t first = n < held ? n : held;
      held -= first;
      release_locked(next_seq, first, dropped, to_wake);
      note_sole_parked_locked();
    }
    wake_all(to_wake);
  }

  /// Releases the receiver's share of the `held` values it took last, then
  /// takes every value queued for it after them into `out`: moved out of the
  /// slots no other receiver waits for, copied from the others. Those stay
  /// queued, and count against the capacity, until the next call releases
  /// them. Registers (moves from) `waker` when there is nothing to take.
  Take take_queued(std::uint64_t& next_seq, std::size_t& held, std::uint64_t id, std::vector<T>& out, Waker* waker) {
    Wakers to_wake;
    Dropped dropped;
    Take result;
    {
      std::lock_guard lock(mu_);
      if (held != 0) release_locked(next_seq, held, dropped, to_wake);
      const auto end = head_seq_ + queue_.size();
      if (next_seq < end) {
        for (auto seq = next_seq; seq < end; ++seq) {
          auto& slot = queue_[seq - head_seq_];
          if (slot.pending == 1) {
            out.push_back(std::move(slot.value));
            slot.moved = true;
          } else {
            out.push_back(slot.value);
          }
          ++held;
        }
        result = Take::Value;
      } else if (closed_) {
        result = Take::End;
      } else {
        if (waker != nullptr) recv_wakers_.push_back(Parked{id, std::move(*waker)});
        result = Take::Empty;
      }
      note_sole_parked_locked();
    }
    if (!to_wake.empty()) wake_all(to_wake);
    return result;
  }

  /// Takes the value at `next_seq` for receiver `id`; registers (moves from)
  /// `waker` when there is none yet.
  Take take(std::uint64_t& next_seq, std::uint64_t id, std::optional<T>& out, Waker* waker) {
    Wakers to_wake;
    Take result;
    {
      std::lock_guard lock(mu_);
      if (next_seq < head_seq_ + queue_.size()) {
        auto& slot = queue_[next_seq - head_seq_];
        ++next_seq;
        result = Take::Value;
        if (slot.pending != 1) {
          out.emplace(slot.value);
          --slot.pending;
        } else {
          // The last receiver to take a value takes the value itself. The
          // front holds the fewest pending receivers, so this slot is the
          // front, and it leaves with nothing left in it to destroy.
          out.emplace(std::move(slot.value));
          queue_.pop_front();
          ++head_seq_;
          wake_senders_locked(to_wake);
          if (queue_.empty()) note_sole_parked_locked();
        }
      } else if (closed_) {
        result = Take::End;
      } else {
        if (waker != nullptr) {
          recv_wakers_.push_back(Parked{id, std::move(*waker)});
          note_sole_parked_locked();
        }
        result = Take::Empty;
      }
    }
    if (!to_wake.empty()) wake_all(to_wake);
    return result;
  }

 private:
  struct Slot {
    T value;
    std::size_t pending;
    bool moved = false;  // the last receiver took the value itself
  };

  // Carried out of the lock: wakers are called and values destroyed there.
  using Wakers = InlineList<Waker, 2>;
  using Dropped = InlineList<T, 1>;

  // The waker of a receiver that found nothing to take.
  struct Parked {
    std::uint64_t id;
    Waker waker;
  };

  // Moves the wakers out one by one, so that the list keeps its capacity.
  static void take_all(std::vector<Waker>& from, Wakers& to) {
    for (auto& w : from) to.push_back(std::move(w));
    from.clear();
  }
  void take_parked(Wakers& to) {
    if (recv_wakers_.empty()) return;
    for (auto& p : recv_wakers_) to.push_back(std::move(p.waker));
    recv_wakers_.clear();
  }
  static void wake_all(Wakers& wakers) {
    wakers.for_each([](Waker& w) { w.wake(); });
  }
  void take_room_waker(Wakers& to) {
    if (room_waker_) to.push_back(std::exchange(room_waker_, Waker()));
  }

  void release_locked(std::uint64_t& next_seq, std::size_t& held, Dropped& dropped, Wakers& to_wake) {
    for (auto seq = next_seq; seq < next_seq + held; ++seq) --queue_[seq - head_seq_].pending;
    next_seq += held;
    held = 0;
    pop_taken_locked(dropped, to_wake);
  }

  // The front always has the fewest pending receivers, so taken values leave
  // from the front only.
  void pop_taken_locked(Dropped& dropped, Wakers& to_wake) {
    bool freed = false;
    while (!queue_.empty() && queue_.front().pending == 0) {
      // What is left of a value taken by moving needs no care.
      if (!queue_.front().moved) dropped.push_back(std::move(queue_.front().value));
      queue_.pop_front();
      ++head_seq_;
      freed = true;
    }
    if (freed) wake_senders_locked(to_wake);
  }

  // Room was made: every waiting sender offers again.
  void wake_senders_locked(Wakers& to_wake) {
    if (!send_wakers_.empty()) take_all(send_wakers_, to_wake);
    take_room_waker(to_wake);
  }

  // Keeps is_sole_parked's answer; called by every step under the lock that
  // may change it.
  void note_sole_parked_locked() noexcept {
    const bool sole = !closed_ && active_ == 1 && queue_.empty() && recv_wakers_.size() == 1;
    sole_parked_.store(sole ? recv_wakers_.front().id + 1 : 0, std::memory_order_release);
  }

  // Written under the lock; read without it only to size a receiver's buffer.
  std::atomic<std::size_t> capacity_;
  SpinLock mu_;
  Ring<Slot> queue_;  // grows to the largest capacity at most, then allocates no more
  std::uint64_t head_seq_ = 0;
  std::size_t active_ = 0;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::vector<Parked> recv_wakers_;
  std::vector<Waker> send_wakers_;
  Waker room_waker_;  // one sender waiting in wait_any, see arm_room
  std::atomic<std::uint64_t> sole_parked_{0};  // id + 1 of the sole parked receiver, or 0
};

}  // namespace detail

template <class T>
class BroadcastChannel {
 public:
  class Receiver;

  /// Keeps the channel open and makes active receivers; counts for nothing itself.
  class InactiveReceiver {
   public:
    explicit InactiveReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}
    Receiver activate() const { return Receiver(state_); }

   private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
      auto position = state_->activate();
      next_ = position.next_seq;
      id_ = position.id;
    }
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_), held_(o.held_), id_(o.id_) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (state_) state_->deactivate(next_);
    }

    /// `co_await recv()`: the next value, or nothing once the channel is closed and drained.
    auto recv() {
      if (held_ != 0) release_held();
      return RecvOp(*this);
    }

    /// `co_await recv_queued(out)`: replaces what `out` holds with every value
    /// queued for this receiver, waiting for one when there is none; false once
    /// the channel is closed and drained. The values it gives stay queued, and
    /// keep their room in the channel, until the next call: a receiver that
    /// works through them one by one holds no more than `recv` would let it.
    auto recv_queued(std::vector<T>& out) { return RecvQueuedOp(*this, out); }

    /// Releases the first `n` values the last recv_queued gave that are not
    /// released yet: a receiver about to wait with one of them lets the
    /// sender have the room of that one and of those before it, as `recv`
    /// would have.
    void release_queued(std::size_t n) {
      if (n != 0 && held_ != 0) state_->release(next_, held_, n);
    }

    /// Tells this receiver apart from the channel's others (see Sender::is_sole_parked).
    std::uint64_t id() const noexcept { return id_; }

   private:
    class [[nodiscard]] RecvOp {
     public:
      explicit RecvOp(Receiver& r) : r_(r) {}
      RecvOp(const RecvOp&) = delete;
      RecvOp& operator=(const RecvOp&) = delete;
      // Destroyed while waiting (its task aborted): its waker must not keep
      // counting the receiver as parked.
      ~RecvOp() {
        if (parked_) r_.state_->unpark(r_.id_);
      }
      bool await_ready() { return (result_ = r_.state_->take(r_.next_, r_.id_, value_, nullptr)) != Take::Empty; }
      bool await_suspend(std::coroutine_handle<> h) {
        auto w = current_waker(h);
        result_ = r_.state_->take(r_.next_, r_.id_, value_, &w);
        parked_ = result_ == Take::Empty;
        return parked_;
      }
      std::optional<T> await_resume() {
        parked_ = false;  // resumed by a wake, which took the waker
        if (result_ == Take::Empty) result_ = r_.state_->take(r_.next_, r_.id_, value_, nullptr);
        return std::move(value_);
      }

     private:
      using Take = typename detail::BroadcastState<T>::Take;
      Receiver& r_;
      Take result_ = Take::Empty;
      bool parked_ = false;
      std::optional<T> value_;
    };

    class [[nodiscard]] RecvQueuedOp {
     public:
      RecvQueuedOp(Receiver& r, std::vector<T>& out) : r_(r), out_(out) {}
      RecvQueuedOp(const RecvQueuedOp&) = delete;
      RecvQueuedOp& operator=(const RecvQueuedOp&) = delete;
      ~RecvQueuedOp() {
        if (parked_) r_.state_->unpark(r_.id_);
      }
      bool await_ready() {
        out_.clear();
        if (out_.capacity() < r_.state_->capacity()) out_.reserve(r_.state_->capacity());
        return (result_ = take(nullptr)) != Take::Empty;
      }
      bool await_suspend(std::coroutine_handle<> h) {
        auto w = current_waker(h);
        result_ = take(&w);
        parked_ = result_ == Take::Empty;
        return parked_;
      }
      bool await_resume() {
        parked_ = false;  // resumed by a wake, which took the waker
        if (result_ == Take::Empty) result_ = take(nullptr);
        return result_ == Take::Value;
      }

     private:
      using Take = typename detail::BroadcastState<T>::Take;
      Take take(Waker* w) { return r_.state_->take_queued(r_.next_, r_.held_, r_.id_, out_, w); }
      Receiver& r_;
      std::vector<T>& out_;
      Take result_ = Take::Empty;
      bool parked_ = false;
    };

    // Releases what recv_queued gave last, before a single take.
    void release_held() { state_->release(next_, held_, held_); }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;  // the first value not released
    std::size_t held_ = 0;    // values from next_ on given by recv_queued, not released
    std::uint64_t id_ = 0;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}

    using Offer = typename detail::BroadcastState<T>::Offer;
    using SendResult = Result<void, BroadcastSendError<T>>;

    /// A pending waiting send: nothing is offered until it is awaited. The
    /// first offer is made without a coroutine; only a send that finds the
    /// queue full goes on in one, which waits for room and offers again.
    class [[nodiscard]] SendOp {
     public:
      SendOp(detail::BroadcastState<T>* state, T value) : state_(state), value_(std::move(value)) {}
      SendOp(SendOp&&) noexcept = default;
      SendOp(const SendOp&) = delete;

      bool await_ready() {
        offer_ = state_->offer(value_, nullptr);
        if (offer_ != Offer::Full) return true;
        rest_.emplace(send_waiting(state_, std::move(value_)));
        return false;
      }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        return rest_->await_suspend(awaiting);
      }
      SendResult await_resume() {
        if (rest_) return rest_->await_resume();
        return outcome(offer_, std::move(value_));
      }

     private:
      detail::BroadcastState<T>* state_;
      T value_;
      Offer offer_ = Offer::Full;
      std::optional<Task<SendResult>> rest_;
    };

    /// `co_await send(v)`: queues v for every active receiver, waiting while the
    /// queue is full; fails at once when closed or when nobody receives.
    SendOp send(T value) const { return SendOp(state_.get(), std::move(value)); }

    /// One offer without waiting; `value` is moved from only when it is queued.
    Offer try_send(T& value) const { return state_->offer(value, nullptr); }

    /// `co_await offer_or_wait(value, offer)`: offers `value` once more and,
    /// when the queue is still full, waits until room is made or the channel
    /// closes; `offer` is then Full, and the caller decides how to go on. For
    /// a sender with another way to its receivers once they have taken
    /// everything (a broadcaster's direct send).
    auto offer_or_wait(T& value, Offer& offer) const { return RoomWait{state_.get(), &value, &offer}; }

    /// True while the receiver with this id is the only active one and waits,
    /// holding no value, for a value in an empty queue of an open channel.
    /// Until this side offers or closes, it stays so: a value handed to where
    /// that receiver puts its values, instead of offered, keeps its place in
    /// the order.
    bool is_sole_parked(std::uint64_t receiver_id) const noexcept { return state_->is_sole_parked(receiver_id); }

    /// Readiness for wait_any: room in the queue, or a send that would no
    /// longer wait (closed, or nobody receiving). One waiting task at a time.
    class Room final : public Readiness {
     public:
      explicit Room(detail::BroadcastState<T>* state) : state_(state) {}
      bool arm(const Waker& waker) override { return state_->arm_room(waker); }
      void disarm() noexcept override { state_->disarm_room(); }

     private:
      detail::BroadcastState<T>* state_;
    };
    Room room() const noexcept { return Room(state_.get()); }

    void close() const { state_->close(); }
    bool is_closed() const { return state_->is_closed(); }
    std::size_t receiver_count() const { return state_->active(); }
    std::size_t len() const { return state_->len(); }
    /// See BroadcastState::set_capacity.
    void set_capacity(std::size_t capacity) const { state_->set_capacity(capacity); }

   private:
    static SendResult outcome(Offer offer, T value) {
      switch (offer) {
        case Offer::Queued:
          return SendResult();
        case Offer::NoReceivers:
          return err(BroadcastSendError<T>{BroadcastSendError<T>::Kind::NoReceivers, std::move(value)});
        default:
          return err(BroadcastSendError<T>{BroadcastSendError<T>::Kind::Closed, std::move(value)});
      }
    }

    // The rest of a send that found the queue full.
    static Task<SendResult> send_waiting(detail::BroadcastState<T>* state, T value) {
      Offer offer = Offer::Full;
      do {
        co_await RoomWait{state, &value, &offer};
        // Woken: room was made or the channel closed; offer again.
        if (offer == Offer::Full) offer = state->offer(value, nullptr);
      } while (offer == Offer::Full);
      co_return outcome(offer, std::move(value));
    }

    /// Offers once more with a waker; suspends only when still full.
    struct RoomWait {
      detail::BroadcastState<T>* state;
      T* value;
      typename detail::BroadcastState<T>::Offer* offer;
      bool await_ready() const noexcept { return false; }
      bool await_suspend(std::coroutine_handle<> h) {
        auto w = current_waker(h);
        *offer = state->offer(*value, &w);
        return *offer == detail::BroadcastState<T>::Offer::Full;
      }
      void await_resume() const noexcept {}
    };

    std::shared_ptr<detail::BroadcastState<T>> state_;
  };

  static std::pair<Sender, InactiveReceiver> create(std::size_t capacity) {
    auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
    return {Sender(state), InactiveReceiver(state)};
  }
};

}  // namespace orvane
