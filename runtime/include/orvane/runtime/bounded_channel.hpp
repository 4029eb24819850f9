// BoundedChannel<T>: a multi-producer, single-consumer FIFO with a fixed number
// of slots, the channel behind every actor mailbox and channel-backed recipient.
//
// Semantics:
// - Senders that wait for a slot are served first come, first served; a slot
//   freed while senders wait goes straight to the oldest one (its value is
//   queued in the same step), so a non-waiting send never overtakes them.
// - The closed flag (receiver gone or closed) and the free-slot count are kept
//   apart: a closed channel still reports its free slots.
// - Live senders are counted; once the last one is gone the receiver drains
//   what is queued and then sees the end.
// - Releasing the receiver closes the channel, wakes every waiting sender with
//   its value handed back, and destroys the queued values outside the lock.
// - A pending send or receive is cancelled by destroying it; a cancelled send
//   never queues its value.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "orvane/runtime/detail/cpu_relax.hpp"
#include "orvane/runtime/detail/ring.hpp"
#include "orvane/runtime/result.hpp"
#include "orvane/runtime/select.hpp"
#include "orvane/runtime/waker.hpp"

namespace orvane {

/// A send that found the channel closed; holds the value, handed back.
template <class T>
struct ChannelClosed {
  T value;
  static const char* message() noexcept { return "channel closed"; }
};

/// A non-waiting send that was refused; holds the value, handed back.
template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
  bool is_full() const noexcept { return kind == Kind::Full; }
  bool is_closed() const noexcept { return kind == Kind::Closed; }
};

namespace detail {
void assert_may_block(const char* what);

template <class T>
struct SendWaiter {
  enum class State { Idle, Waiting, Granted, Closed };
  SendWaiter* prev = nullptr;
  SendWaiter* next = nullptr;
  std::optional<T> value;
  State state = State::Idle;
  Waker waker;  // empty for a blocked thread
};

/// How long a blocked receiver spins for the next value of a steady stream.
inline constexpr std::chrono::microseconds kRecvSpin{10};
/// Attempts at the channel's lock before waiting for it.
inline constexpr int kLockSpins = 32;

template <class T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity), free_(capacity) {
    if (capacity == 0) throw std::invalid_argument("a bounded channel needs at least one slot");
  }

  // ---- senders

  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }
  void remove_sender() {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Waker w;
    {
      auto lock = locked();
      w = std::move(recv_waker_);
      recv_cv_.notify_all();
    }
    w.wake();
  }

  bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  std::size_t free_slots() const noexcept { return free_.load(std::memory_order_acquire); }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t sender_count() const noexcept { return senders_.load(std::memory_order_acquire); }

  enum class Push { Queued, Full, Closed };

  /// One attempt; the value is moved only when queued.
  Push try_push(T& value) {
    Waker w;
    {
      auto lock = locked();
      if (closed_.load(std::memory_order_relaxed)) return Push::Closed;
      if (head_ != nullptr || queue_.size() >= capacity_) return Push::Full;
      push_locked(std::move(value), w);
    }
    w.wake();
    return Push::Queued;
  }

  /// Queues at once when possible; otherwise links the waiter at the end of
  /// the line. Returns the waiter's state afterwards.
  typename SendWaiter<T>::State push_or_wait(SendWaiter<T>& waiter) {
    Waker w;
    typename SendWaiter<T>::State result;
    {
      auto lock = locked();
      if (closed_.load(std::memory_order_relaxed)) {
        waiter.state = SendWaiter<T>::State::Closed;
      } else if (head_ == nullptr && queue_.size() < capacity_) {
        push_locked(std::move(*waiter.value), w);
        waiter.value.reset();
        waiter.state = SendWaiter<T>::State::Granted;
      } else {
        link_locked(waiter);
      }
      result = waiter.state;
    }
    w.wake();
    return result;
  }

  /// Gives a linked waiter its waker; false when it was served meanwhile.
  bool attach_waker(SendWaiter<T>& waiter, Waker waker) {
    auto lock = locked();
    if (waiter.state != SendWaiter<T>::State::Waiting) return false;
    waiter.waker = std::move(waker);
    return true;
  }

  typename SendWaiter<T>::State waiter_state(const SendWaiter<T>& waiter) {
    auto lock = locked();
    return waiter.state;
  }

  /// Withdraws a waiter that has not been served.
  void cancel_waiter(SendWaiter<T>& waiter) {
    Waker dropped;
    auto lock = locked();
    if (waiter.state == SendWaiter<T>::State::Waiting) unlink_locked(waiter);
    dropped = std::move(waiter.waker);
  }

  void blocking_wait(SendWaiter<T>& waiter) {
    auto lock = locked();
    send_cv_.wait(lock, [&] { return waiter.state != SendWaiter<T>::State::Waiting; });
  }

  // ---- receiver

  /// Takes the next value; frees its slot (handing it to the oldest waiting sender).
  std::optional<T> try_pop() {
    // An empty queue has no sender waiting either: nothing to do under the lock.
    if (looks_empty()) return std::nullopt;
    Waker w;
    std::optional<T> out;
    {
      auto lock = locked();
      out = pop_locked(w);
    }
    w.wake();
    return out;
  }

  /// Without waiting: true when a value was taken (or, without `pop`, is
  /// there) or when the channel has ended.
  bool poll(std::optional<T>& out, bool pop) {
    if (looks_empty() && !looks_ended()) return false;
    Waker w;
    bool done = true;
    {
      auto lock = locked();
      if (!queue_.empty()) {
        if (pop) out = pop_locked(w);
      } else {
        done = ended_locked();
      }
    }
    w.wake();
    return done;
  }

  bool ended() {
    if (!looks_ended()) return false;
    auto lock = locked();
    return queue_.empty() && ended_locked();
  }

  /// Pops or, when nothing is there and more may come, registers the waker.
  /// Returns true when the receiver must wait.
  bool pop_or_register(std::optional<T>& out, bool pop, Waker waker) {
    Waker w;
    bool wait = false;
    {
      auto lock = locked();
      if (!queue_.empty()) {
        if (pop) out = pop_locked(w);
      } else if (!ended_locked()) {
        recv_waker_ = std::move(waker);
        wait = true;
      }
    }
    w.wake();
    return wait;
  }

  /// Registers the receiver's waker unless a value is queued or the channel has
  /// ended; true when there is something to take already.
  bool arm_receiver(const Waker& waker) {
    auto lock = locked();
    if (!queue_.empty() || ended_locked()) return true;
    recv_waker_ = waker;
    return false;
  }

  void unregister_receiver() {
    Waker dropped;
    auto lock = locked();
    dropped = std::move(recv_waker_);
  }

  std::optional<T> blocking_pop() {
    if (recv_spin_) spin_for_value();
    Waker w;
    std::optional<T> out;
    {
      auto lock = locked();
      if (queue_.empty() && !ended_locked()) {
        recv_parked_ = true;
        recv_cv_.wait(lock, [&] { return !queue_.empty() || ended_locked(); });
        recv_parked_ = false;
        // A park that finds more than one value queued met a sender that runs
        // ahead of this thread: the next waits spin first, so that a steady
        // stream is taken without a sleep and a wake-up per value.
        recv_spin_ = queue_.size() > 1;
      }
      out = pop_locked(w);
    }
    w.wake();
    return out;
  }

  /// Refuses further sends and hands every waiting sender its value back.
  /// With `drop_queued`, the queued values are destroyed too (outside the lock).
  void close(bool drop_queued) {
    std::vector<Waker> wakers;
    Ring<T> dropped;
    {
      auto lock = locked();
      closed_.store(true, std::memory_order_release);
      for (auto* w = head_; w != nullptr;) {
        auto* next = w->next;
        w->prev = w->next = nullptr;
        w->state = SendWaiter<T>::State::Closed;
        if (w->waker) wakers.push_back(std::move(w->waker));
        w = next;
      }
      head_ = tail_ = nullptr;
      // The channel has ended for a receiver waiting elsewhere, too.
      if (recv_waker_) wakers.push_back(std::move(recv_waker_));
      recv_cv_.notify_all();
      if (drop_queued) {
        dropped.swap(queue_);
        free_.store(capacity_, std::memory_order_release);
      }
      send_cv_.notify_all();
    }
    for (auto& w : wakers) w.wake();
  }

  std::size_t len() {
    auto lock = locked();
    return queue_.size();
  }

 private:
  // Lock-free answers for a loop that polls a channel which is mostly empty
  // and open. Each is a snapshot; a change right after it is simply seen at
  // the next call. free_ changes only under the lock, with the queue.
  bool looks_empty() const noexcept { return free_.load(std::memory_order_acquire) == capacity_; }
  bool looks_ended() const noexcept {
    return closed_.load(std::memory_order_acquire) || senders_.load(std::memory_order_acquire) == 0;
  }

  // What runs under the lock is a few loads and stores: a short spin on
  // try_lock takes it without the sleep and wake-up that a contended
  // std::mutex costs a sender and a receiver on two threads.
  std::unique_lock<std::mutex> locked() {
    for (int i = 0; i < kLockSpins; ++i) {
      if (mu_.try_lock()) return std::unique_lock<std::mutex>(mu_, std::adopt_lock);
      cpu_relax();
    }
    return std::unique_lock<std::mutex>(mu_);
  }

  bool ended_locked() const {
    return closed_.load(std::memory_order_relaxed) || senders_.load(std::memory_order_acquire) == 0;
  }

  void push_locked(T&& value, Waker& to_wake) {
    queue_.push_back(std::move(value));
    free_.store(capacity_ - queue_.size(), std::memory_order_release);
    to_wake = std::move(recv_waker_);
    if (recv_parked_) recv_cv_.notify_one();
  }

  // A blocked receiver's wait for the next value without sleeping, bounded to
  // a few microseconds; it stops spinning once a spin comes out empty (a
  // sender slower than that gains nothing from it).
  void spin_for_value() {
    const auto deadline = std::chrono::steady_clock::now() + kRecvSpin;
    for (unsigned i = 1;; ++i) {
      if (!looks_empty() || looks_ended()) return;
      cpu_relax();
      if (i % 32 == 0 && std::chrono::steady_clock::now() >= deadline) break;
    }
    recv_spin_ = false;
  }

  std::optional<T> pop_locked(Waker& to_wake) {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> out(std::move(queue_.front()));
    queue_.pop_front();
    if (head_ != nullptr) {  // the freed slot belongs to the oldest waiting sender
      auto* w = head_;
      unlink_locked(*w);
      queue_.push_back(std::move(*w->value));
      w->value.reset();
      w->state = SendWaiter<T>::State::Granted;
      to_wake = std::move(w->waker);
      send_cv_.notify_all();
    }
    free_.store(capacity_ - queue_.size(), std::memory_order_release);
    return out;
  }

  void link_locked(SendWaiter<T>& w) {
    w.state = SendWaiter<T>::State::Waiting;
    w.prev = tail_;
    w.next = nullptr;
    if (tail_ != nullptr) tail_->next = &w;
    else head_ = &w;
    tail_ = &w;
  }

  void unlink_locked(SendWaiter<T>& w) {
    if (w.prev != nullptr) w.prev->next = w.next;
    else head_ = w.next;
    if (w.next != nullptr) w.next->prev = w.prev;
    else tail_ = w.prev;
    w.prev = w.next = nullptr;
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable send_cv_;
  std::condition_variable recv_cv_;
  Ring<T> queue_;  // grows to the capacity at most, then allocates no more
  SendWaiter<T>* head_ = nullptr;
  SendWaiter<T>* tail_ = nullptr;
  Waker recv_waker_;
  bool recv_parked_ = false;  // a blocked receiver waits on recv_cv_
  bool recv_spin_ = false;    // the blocked receiver's own: spin before parking
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> free_;
  std::atomic<std::size_t> senders_{0};
};

}  // namespace detail

template <class T>
class BoundedChannel {
 public:
  class Sender;
  class Receiver;

  /// The sending and the receiving handle of a new channel.
  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender(state), Receiver(state)};
  }

  /// A pending waiting send: nothing happens until it is awaited; destroying it
  /// before it completes withdraws the value.
  class [[nodiscard]] SendOp {
   public:
    SendOp(detail::ChannelState<T>* state, T value) : state_(state) { waiter_.value.emplace(std::move(value)); }
    SendOp(SendOp&& other) noexcept : state_(other.state_) {
      // Only an operation that has not started may move.
      waiter_.value = std::move(other.waiter_.value);
    }
    SendOp(const SendOp&) = delete;
    ~SendOp() {
      // Once linked, the waiter's state belongs to the lock: a receiver may be
      // granting it on another thread right now.
      if (linked_) state_->cancel_waiter(waiter_);
    }

    // The fast path queues without making a waker; a sender that has to wait
    // is linked first and gets its waker in await_suspend.
    bool await_ready() {
      linked_ = state_->push_or_wait(waiter_) == detail::SendWaiter<T>::State::Waiting;
      return !linked_;
    }
    bool await_suspend(std::coroutine_handle<> h) { return state_->attach_waker(waiter_, current_waker(h)); }
    Result<void, ChannelClosed<T>> await_resume() {
      if (waiter_.state == detail::SendWaiter<T>::State::Granted) return {};
      return err(ChannelClosed<T>{std::move(*waiter_.value)});
    }

   private:
    detail::ChannelState<T>* state_;
    detail::SendWaiter<T> waiter_;
    bool linked_ = false;
  };

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
      if (state_) state_->add_sender();
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
      Sender copy(other);
      std::swap(state_, copy.state_);
      return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
      Sender moved(std::move(other));
      std::swap(state_, moved.state_);
      return *this;
    }
    ~Sender() {
      if (state_) state_->remove_sender();
    }

    /// Waits for a slot; fails with the value back once the channel is closed.
    SendOp send(T value) const { return SendOp(state_.get(), std::move(value)); }

    /// One attempt, never waits: Closed is tested before Full.
    Result<void, TrySendError<T>> try_send(T value) const {
      switch (state_->try_push(value)) {
        case detail::ChannelState<T>::Push::Queued:
          return {};
        case detail::ChannelState<T>::Push::Full:
          return err(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
        case detail::ChannelState<T>::Push::Closed:
        default:
          return err(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
      }
    }

    /// Blocks this thread until a slot is free. Refused (std::logic_error,
    /// nothing queued) on a thread that drives a runtime.
    Result<void, ChannelClosed<T>> blocking_send(T value) const {
      detail::assert_may_block("blocking send");
      detail::SendWaiter<T> waiter;
      waiter.value.emplace(std::move(value));
      auto st = state_->push_or_wait(waiter);
      if (st == detail::SendWaiter<T>::State::Waiting) {
        state_->blocking_wait(waiter);
        st = state_->waiter_state(waiter);
      }
      if (st == detail::SendWaiter<T>::State::Granted) return {};
      return err(ChannelClosed<T>{std::move(*waiter.value)});
    }

    bool is_closed() const noexcept { return state_->is_closed(); }
    /// Free slots at this moment; a snapshot that reserves nothing.
    std::size_t free_slots() const noexcept { return state_->free_slots(); }
    std::size_t capacity() const noexcept { return state_->capacity(); }
    bool same_channel(const Sender& other) const noexcept { return state_ == other.state_; }
    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
      state_->add_sender();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      Receiver moved(std::move(other));
      std::swap(state_, moved.state_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (state_) state_->close(true);
    }

    /// `co_await recv()` yields the next value, or nothing once the channel has
    /// ended (closed, or every sender gone) and is drained.
    auto recv() noexcept { return RecvOp<true>(state_.get()); }
    /// `co_await ready()` completes when a value is queued or the channel has
    /// ended, without taking anything: for waiting on several sources at once.
    auto ready() noexcept { return RecvOp<false>(state_.get()); }

    std::optional<T> try_recv() { return state_->try_pop(); }

    /// Readiness of this receiver for wait_any: a value queued, or the end.
    class Ready final : public Readiness {
     public:
      explicit Ready(detail::ChannelState<T>* state) : state_(state) {}
      bool arm(const Waker& waker) override { return state_->arm_receiver(waker); }
      void disarm() noexcept override { state_->unregister_receiver(); }

     private:
      detail::ChannelState<T>* state_;
    };
    Ready readiness() noexcept { return Ready(state_.get()); }
    /// Blocks this thread; refused on a thread that drives a runtime.
    std::optional<T> blocking_recv() {
      detail::assert_may_block("blocking receive");
      return state_->blocking_pop();
    }

    /// Refuses further sends and hands waiting senders their values back;
    /// queued values can still be received.
    void close() { state_->close(false); }
    bool is_closed() const noexcept { return state_->is_closed(); }
    /// Nothing queued and nothing more can come.
    bool ended() const { return state_->ended(); }
    std::size_t len() const { return state_->len(); }
    std::size_t sender_count() const noexcept { return state_->sender_count(); }
    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    template <bool Pop>
    class [[nodiscard]] RecvOp {
     public:
      explicit RecvOp(detail::ChannelState<T>* state) : state_(state) {}
      RecvOp(const RecvOp&) = delete;
      ~RecvOp() {
        if (registered_) state_->unregister_receiver();
      }
      bool await_ready() { return state_->poll(value_, Pop); }
      bool await_suspend(std::coroutine_handle<> h) {
        registered_ = state_->pop_or_register(value_, Pop, current_waker(h));
        return registered_;
      }
      auto await_resume() {
        registered_ = false;
        if constexpr (Pop) {
          if (!value_) value_ = state_->try_pop();
          return std::move(value_);
        }
      }

     private:
      detail::ChannelState<T>* state_;
      bool registered_ = false;
      std::optional<T> value_;
    };

    std::shared_ptr<detail::ChannelState<T>> state_;
  };
};

}  // namespace orvane
