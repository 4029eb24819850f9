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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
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

/// The wakes a step under the lock collects, made after it: most steps wake
/// one or two, kept without an allocation.
class Wakes {
 public:
  void add(Waker w) {
    if (n_ < 2) inline_[n_++] = std::move(w);
    else more_.push_back(std::move(w));
  }
  void wake() {
    for (std::size_t i = 0; i < n_; ++i) inline_[i].wake();
    for (auto& w : more_) w.wake();
  }

 private:
  Waker inline_[2];
  std::size_t n_ = 0;
  std::vector<Waker> more_;
};

/// How long a blocked receiver spins for the next value of a steady stream.
inline constexpr std::chrono::microseconds kRecvSpin{10};
/// The most slots the lock-free ring of one channel has; a channel with a
/// larger capacity queues the rest in an overflow ring under the lock.
inline constexpr std::size_t kMaxRingSlots = 256;

// The queue is a ring of slots claimed by moving a tail position forward with
// a compare-and-swap and published by a per-slot sequence number; the
// receiver alone moves the head. A send takes the lock only to wait, when
// the ring is full, or to wake a receiver that is waiting; a receive takes it
// only to wait or to serve senders that wait.
//
// `ctl_` holds the tail position and three flags. `kClosed` refuses further
// claims. `kSlow` is set, under the lock, while senders wait or the overflow
// holds values, or while a lock holder decides where a value goes: it shuts
// the lock-free claim out, so that nobody overtakes the line and only lock
// holders move the tail. `kRecvWaiting` is set, under the lock, while the
// receiver waits (parked or with a waker).
//
// Two races decide whether a side must be woken. A sender that claims a slot
// against a receiver that is about to wait: both change `ctl_` with a
// read-modify-write, so one comes first; either the claim sees the flag and
// the sender wakes the receiver once its value is in, or the receiver sees the
// slot claimed and does not wait (it waits for the value to be published,
// which takes the sender a few instructions). Publishing needs no fence of its
// own. A receiver that frees a slot against a sender that is about to wait:
// each side stores first and then loads what the other stored, all
// sequentially consistent, so at least one of them sees the other.
//
// The senders' line (`ctl_`, `head_seen_`) and the receiver's (`head_`,
// `slow_`) are kept apart, and neither side reads the other's on every
// value: senders claim against the head they last saw and read `head_` only
// when that says full; the receiver learns of kSlow from its mirror `slow_`.
template <class T>
class ChannelState {
  // A slot is claimed before its value is moved in: a move that threw would
  // leave a hole that the receiver waits on for ever.
  static_assert(std::is_nothrow_move_constructible_v<T>, "a channel's values must move without throwing");
  static constexpr std::uint64_t kClosed = 1;
  static constexpr std::uint64_t kSlow = 2;
  static constexpr std::uint64_t kRecvWaiting = 4;
  static constexpr std::uint64_t kTailOne = 8;

  struct Slot {
    std::atomic<std::uint64_t> seq{0};  // position + 1 once the value there is published
    std::optional<T> value;
  };

  static std::size_t ring_slots(std::size_t capacity) {
    std::size_t n = 1;
    while (n < capacity && n < kMaxRingSlots) n *= 2;
    return n;
  }

 public:
  explicit ChannelState(std::size_t capacity, std::size_t ring_limit = kMaxRingSlots)
      : capacity_(capacity),
        ring_capacity_(std::min({capacity, ring_limit, kMaxRingSlots})),
        mask_(ring_slots(ring_capacity_) - 1),
        slots_(capacity == 0 ? nullptr : std::make_unique<Slot[]>(mask_ + 1)) {
    if (capacity == 0 || ring_limit == 0) throw std::invalid_argument("a bounded channel needs at least one slot");
  }

  // ---- senders

  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }
  void remove_sender() {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Waker w;
    {
      std::lock_guard lock(mu_);
      clear_recv_waiting_locked();
      w = std::move(recv_waker_);
      recv_cv_.notify_all();
    }
    w.wake();
  }

  bool is_closed() const noexcept { return (ctl_.load(std::memory_order_acquire) & kClosed) != 0; }
  std::size_t free_slots() const noexcept { return capacity_ - queued(); }

  /// Every slot taken and the channel open, as free_slots and is_closed
  /// would say. Room against the head a sender saw last is there, so mostly
  /// the receiver's line is not read. Otherwise the slots are read first; as
  /// a channel never reopens, an open one read after them was open, and
  /// full, when they were.
  bool looks_full() const noexcept {
    const std::uint64_t c = ctl_.load(std::memory_order_acquire);
    if (c & kClosed) return false;
    const std::uint64_t tail = c / kTailOne;
    const std::uint64_t seen = head_seen_.load(std::memory_order_acquire);
    if (tail >= seen && tail - seen < capacity_ && overflow_len_.load(std::memory_order_acquire) == 0) return false;
    return free_slots() == 0 && !is_closed();
  }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t sender_count() const noexcept { return senders_.load(std::memory_order_acquire); }

  enum class Push { Queued, Full, Closed };

  /// One attempt; the value is moved only when queued.
  Push try_push(T& value) {
    std::uint64_t pos = 0;
    bool waiting = false;
    switch (claim(pos, waiting)) {
      case Claim::Claimed:
        publish(pos, std::move(value), waiting);
        return Push::Queued;
      case Claim::Closed:
        return Push::Closed;
      case Claim::Full:
        return Push::Full;
      case Claim::Slow:
        break;
    }
    Wakes wakers;
    Push result = Push::Queued;
    {
      std::unique_lock lock(mu_);
      if (enter_slow_locked(0) & kClosed) {
        result = Push::Closed;
      } else if (head_waiter_ != nullptr || queued_locked() >= capacity_) {
        result = Push::Full;
      } else {
        place_locked(std::move(value));
      }
      serve_locked(wakers);
    }
    wakers.wake();
    return result;
  }

  /// Queues at once when possible; otherwise links the waiter at the end of
  /// the line. Returns the waiter's state afterwards.
  typename SendWaiter<T>::State push_or_wait(SendWaiter<T>& waiter) {
    std::uint64_t pos = 0;
    bool waiting = false;
    switch (claim(pos, waiting)) {
      case Claim::Claimed:
        publish(pos, std::move(*waiter.value), waiting);
        waiter.value.reset();
        waiter.state = SendWaiter<T>::State::Granted;
        return waiter.state;
      case Claim::Closed:
        waiter.state = SendWaiter<T>::State::Closed;
        return waiter.state;
      case Claim::Full:
      case Claim::Slow:
        break;
    }
    Wakes wakers;
    typename SendWaiter<T>::State result;
    {
      std::unique_lock lock(mu_);
      if (enter_slow_locked(0) & kClosed) {
        waiter.state = SendWaiter<T>::State::Closed;
      } else {
        link_locked(waiter);
      }
      // Grants the waiter at once if a slot is free after all.
      serve_locked(wakers);
      result = waiter.state;
    }
    wakers.wake();
    return result;
  }

  /// Gives a linked waiter its waker; false when it was served meanwhile.
  bool attach_waker(SendWaiter<T>& waiter, Waker waker) {
    std::lock_guard lock(mu_);
    if (waiter.state != SendWaiter<T>::State::Waiting) return false;
    waiter.waker = std::move(waker);
    return true;
  }

  typename SendWaiter<T>::State waiter_state(const SendWaiter<T>& waiter) {
    std::lock_guard lock(mu_);
    return waiter.state;
  }

  /// Withdraws a waiter that has not been served.
  void cancel_waiter(SendWaiter<T>& waiter) {
    Waker dropped;
    Wakes wakers;
    {
      std::lock_guard lock(mu_);
      if (waiter.state == SendWaiter<T>::State::Waiting) {
        unlink_locked(waiter);
        serve_locked(wakers);
      }
      dropped = std::move(waiter.waker);
    }
    wakers.wake();
  }

  void blocking_wait(SendWaiter<T>& waiter) {
    std::unique_lock lock(mu_);
    send_cv_.wait(lock, [&] { return waiter.state != SendWaiter<T>::State::Waiting; });
  }

  // ---- receiver

  /// Takes the next value; frees its slot (handing it to the oldest waiting sender).
  std::optional<T> try_pop() {
    const std::uint64_t h = head_.load(std::memory_order_relaxed);
    Slot& slot = slots_[h & mask_];
    if (slot.seq.load(std::memory_order_acquire) != h + 1) return std::nullopt;
    std::optional<T> out(std::move(*slot.value));
    slot.value.reset();
    head_.store(h + 1, std::memory_order_seq_cst);
    if (slow_.load(std::memory_order_seq_cst)) serve();
    return out;
  }

  /// Without waiting: true when a value was taken (or, without `pop`, is
  /// there) or when the channel has ended.
  bool poll(std::optional<T>& out, bool pop) {
    if (has_value()) {
      if (pop) out = try_pop();
      return true;
    }
    return ended();
  }

  bool ended() {
    if (!looks_ended()) return false;
    std::lock_guard lock(mu_);
    return ended_locked();
  }

  /// Pops or, when nothing is there and more may come, registers the waker.
  /// Returns true when the receiver must wait.
  bool pop_or_register(std::optional<T>& out, bool pop, Waker waker) {
    if (arm_receiver(std::move(waker))) {
      if (pop) out = try_pop();
      return false;
    }
    return true;
  }

  /// Registers the receiver's waker unless a value is queued or the channel has
  /// ended; true when there is something to take already.
  bool arm_receiver(Waker waker) {
    Waker dropped;
    std::lock_guard lock(mu_);
    recv_waker_ = std::move(waker);
    if (!set_recv_waiting_locked()) return false;
    clear_recv_waiting_locked();
    dropped = std::move(recv_waker_);
    return true;
  }

  void unregister_receiver() {
    Waker dropped;
    std::lock_guard lock(mu_);
    clear_recv_waiting_locked();
    dropped = std::move(recv_waker_);
  }

  std::optional<T> blocking_pop() {
    if (recv_spin_) spin_for_value();
    if (auto v = try_pop()) return v;
    {
      std::unique_lock lock(mu_);
      // Raised again before every wait: a wake meant for an earlier wait
      // may have lowered it.
      bool parked = false;
      while (!set_recv_waiting_locked()) {
        recv_cv_.wait(lock);
        parked = true;
      }
      clear_recv_waiting_locked();
      // A park that finds more than one value queued met a sender that runs
      // ahead of this thread: the next waits spin first, so that a steady
      // stream is taken without a sleep and a wake-up per value.
      if (parked) recv_spin_ = queued_locked() > 1;
    }
    return try_pop();
  }

  /// Refuses further sends and hands every waiting sender its value back.
  /// With `drop_queued`, the queued values are destroyed too (outside the lock).
  void close(bool drop_queued) {
    Wakes wakers;
    Ring<T> dropped;
    {
      std::lock_guard lock(mu_);
      enter_slow_locked(kClosed);
      for (auto* w = head_waiter_; w != nullptr;) {
        auto* next = w->next;
        w->prev = w->next = nullptr;
        w->state = SendWaiter<T>::State::Closed;
        if (w->waker) wakers.add(std::move(w->waker));
        w = next;
      }
      head_waiter_ = tail_waiter_ = nullptr;
      // The channel has ended for a receiver waiting elsewhere, too.
      clear_recv_waiting_locked();
      if (recv_waker_) wakers.add(std::move(recv_waker_));
      release_deferred_locked(wakers, true);
      recv_cv_.notify_all();
      if (drop_queued) {
        dropped.swap(overflow_);
        overflow_len_.store(0, std::memory_order_release);
      }
      serve_locked(wakers);
      send_cv_.notify_all();
    }
    wakers.wake();
    if (!drop_queued) return;
    // No claim succeeds any more; a sender that claimed a slot before is
    // about to publish it.
    const std::uint64_t tail = ctl_.load(std::memory_order_acquire) / kTailOne;
    for (std::uint64_t h = head_.load(std::memory_order_relaxed); h != tail; ++h) {
      Slot& slot = slots_[h & mask_];
      while (slot.seq.load(std::memory_order_acquire) != h + 1) std::this_thread::yield();
      slot.value.reset();
      head_.store(h + 1, std::memory_order_seq_cst);
    }
  }

  /// What is queued, from the receiver: the tail is read before the
  /// overflow, so a value moving from the overflow into the ring is never
  /// counted twice.
  std::size_t len() {
    const std::uint64_t tail = ctl_.load(std::memory_order_acquire) / kTailOne;
    const std::size_t overflow = overflow_len_.load(std::memory_order_acquire);
    return static_cast<std::size_t>(tail - head_.load(std::memory_order_relaxed)) + overflow;
  }

  /// The receive of a woken receiver: a slot claimed before the wake that is
  /// still being filled is waited for, never mistaken for the end.
  std::optional<T> pop_woken() {
    for (;;) {
      if (auto v = try_pop()) return v;
      if (ctl_.load(std::memory_order_acquire) / kTailOne == head_.load(std::memory_order_relaxed)) {
        return std::nullopt;
      }
      std::this_thread::yield();
    }
  }

 private:
  enum class Claim { Claimed, Full, Closed, Slow };

  // A slot at the tail without the lock. Full is final only where the ring
  // holds the whole capacity; otherwise the lock decides (Slow).
  // `waiting`: the receiver waited when the slot was claimed.
  Claim claim(std::uint64_t& pos, bool& waiting) {
    std::uint64_t c = ctl_.load(std::memory_order_acquire);
    for (;;) {
      if (c & kClosed) return Claim::Closed;
      if (c & kSlow) return Claim::Slow;
      pos = c / kTailOne;
      // The head seen last is never ahead of the real one, so room it shows
      // is there. A head already past this tail means the tail read is stale.
      std::uint64_t head = head_seen_.load(std::memory_order_acquire);
      if (pos < head) {
        c = ctl_.load(std::memory_order_acquire);
        continue;
      }
      if (pos - head >= ring_capacity_) {
        // The tail before the head: a ring found full was full at the head's load.
        head = head_.load(std::memory_order_acquire);
        if (pos < head) {
          c = ctl_.load(std::memory_order_acquire);
          continue;
        }
        if (pos - head >= ring_capacity_) {
          return ring_capacity_ == capacity_ ? Claim::Full : Claim::Slow;
        }
        // Released, so that a sender that reuses a slot on this value sees
        // the receiver done with it as this one does.
        head_seen_.store(head, std::memory_order_release);
      }
      if (ctl_.compare_exchange_weak(c, c + kTailOne, std::memory_order_seq_cst, std::memory_order_acquire)) {
        waiting = (c & kRecvWaiting) != 0;
        return Claim::Claimed;
      }
    }
  }

  // Fills a claimed slot, then wakes the receiver if it waited at the claim.
  void publish(std::uint64_t pos, T&& value, bool waiting) {
    Slot& slot = slots_[pos & mask_];
    slot.value.emplace(std::move(value));
    slot.seq.store(pos + 1, std::memory_order_release);
    if (waiting) wake_receiver();
  }

  // Raises kRecvWaiting; false when the receiver is to wait: nothing is
  // claimed and the channel has not ended. A slot claimed but not published
  // yet is waited for here, so that the receiver finds a value when it goes.
  bool set_recv_waiting_locked() {
    const std::uint64_t c = ctl_.fetch_or(kRecvWaiting, std::memory_order_seq_cst);
    const std::uint64_t h = head_.load(std::memory_order_relaxed);
    if (c / kTailOne == h) return ended_locked();
    while (slots_[h & mask_].seq.load(std::memory_order_acquire) != h + 1) std::this_thread::yield();
    return true;
  }

  void clear_recv_waiting_locked() {
    if (ctl_.load(std::memory_order_relaxed) & kRecvWaiting) ctl_.fetch_and(~kRecvWaiting, std::memory_order_relaxed);
  }

  void wake_receiver() {
    Waker w;
    {
      std::lock_guard lock(mu_);
      if (!receiver_may_go_locked()) return;
      clear_recv_waiting_locked();
      w = std::move(recv_waker_);
    }
    // Past the lock: a parked receiver woken under it would at once block
    // on the lock again, and its wake would cost the releasing side a
    // second system call. It parked under the lock, so it waits already.
    recv_cv_.notify_one();
    w.wake();
  }

  // A waiting receiver is woken only to find a value or the end: a sender
  // whose value was taken meanwhile, or that published behind a slot still
  // being filled, leaves it waiting (the slot's sender wakes it).
  bool receiver_may_go_locked() const {
    return (ctl_.load(std::memory_order_relaxed) & kRecvWaiting) != 0 && (has_value() || ended_locked());
  }

  bool has_value() const noexcept {
    const std::uint64_t h = head_.load(std::memory_order_acquire);
    return slots_[h & mask_].seq.load(std::memory_order_seq_cst) == h + 1;
  }

  // Claimed slots (published or not) and the overflow, as a snapshot that
  // may count too few but never too many (a sender that trusts a "full"
  // answer does not try): the tail is read before the head and before the
  // overflow, as a value moves from the overflow into the ring.
  std::size_t queued() const noexcept {
    const std::uint64_t tail = ctl_.load(std::memory_order_acquire) / kTailOne;
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    const std::size_t overflow = overflow_len_.load(std::memory_order_acquire);
    const std::size_t n = static_cast<std::size_t>(tail > head ? tail - head : 0) + overflow;
    return n < capacity_ ? n : capacity_;
  }

  bool looks_ended() const noexcept {
    return (ctl_.load(std::memory_order_acquire) & kClosed) != 0 || senders_.load(std::memory_order_acquire) == 0;
  }

  // Closed or without senders, and nothing queued: once either flag is set no
  // slot is claimed any more, so the tail read after it is final.
  bool ended_locked() const {
    if (!looks_ended()) return false;
    return overflow_.empty() &&
           ctl_.load(std::memory_order_acquire) / kTailOne == head_.load(std::memory_order_acquire);
  }

  // With kSlow set under the lock, only lock holders move the tail.
  std::size_t queued_locked() const {
    const std::uint64_t tail = ctl_.load(std::memory_order_relaxed) / kTailOne;
    return static_cast<std::size_t>(tail - head_.load(std::memory_order_seq_cst)) + overflow_.size();
  }

  bool ring_has_room_locked() const {
    const std::uint64_t tail = ctl_.load(std::memory_order_relaxed) / kTailOne;
    return tail - head_.load(std::memory_order_seq_cst) < ring_capacity_;
  }

  // Queues a value behind everything queued; the caller made sure it fits.
  void place_locked(T&& value) {
    if (overflow_.empty() && ring_has_room_locked()) {
      const std::uint64_t pos = ctl_.fetch_add(kTailOne, std::memory_order_seq_cst) / kTailOne;
      Slot& slot = slots_[pos & mask_];
      slot.value.emplace(std::move(value));
      slot.seq.store(pos + 1, std::memory_order_seq_cst);
      placed_ = true;
    } else {
      overflow_.push_back(std::move(value));
      overflow_len_.store(overflow_.size(), std::memory_order_release);
    }
  }

  // Sets kSlow (and `flags`) and its mirror; returns the control word before.
  // A lock holder then reads the head, a receiver that pops stores the head
  // and then reads the mirror, all sequentially consistent: either the lock
  // holder sees the slot freed, or the receiver sees the mirror and serves.
  // A mirror already set was set by an earlier holder with the same pairing,
  // and one who reads the head later sees at least as much. The mirror is
  // cleared only with kSlow, when nobody waits and the overflow is empty, so
  // a receiver that reads it clear has nothing to serve.
  std::uint64_t enter_slow_locked(std::uint64_t flags) {
    const std::uint64_t c = ctl_.fetch_or(kSlow | flags, std::memory_order_seq_cst);
    if (!slow_.load(std::memory_order_relaxed)) slow_.store(true, std::memory_order_seq_cst);
    return c;
  }

  // The receiver freed a slot while kSlow was set.
  // Wakes the granted senders whose room has come; every one of them, whose
  // value is in, once the channel has ended.
  void release_deferred_locked(Wakes& wakers, bool all) {
    const std::size_t queued = queued_locked();
    const std::size_t free = queued < capacity_ ? capacity_ - queued : 0;
    std::erase_if(deferred_, [&](DeferredWake& d) {
      if (!all && d.room > free) return false;
      wakers.add(std::move(d.waker));
      return true;
    });
  }

  void serve() {
    Wakes wakers;
    {
      std::lock_guard lock(mu_);
      serve_locked(wakers);
    }
    wakers.wake();
  }

  // Moves the overflow into the ring and grants waiting senders, oldest
  // first, as far as there is room; clears kSlow once neither is left.
  // Nothing to do with kSlow clear (a receiver that read its mirror late).
  void serve_locked(Wakes& wakers) {
    while (!overflow_.empty() && ring_has_room_locked()) {
      // Into the ring before the count drops, so that queued() never reads it as gone.
      const std::uint64_t pos = ctl_.fetch_add(kTailOne, std::memory_order_seq_cst) / kTailOne;
      Slot& slot = slots_[pos & mask_];
      slot.value.emplace(std::move(overflow_.front()));
      overflow_.pop_front();
      slot.seq.store(pos + 1, std::memory_order_seq_cst);
      overflow_len_.store(overflow_.size(), std::memory_order_release);
      placed_ = true;
    }
    bool granted = false;
    while (head_waiter_ != nullptr && queued_locked() < capacity_) {
      auto* w = head_waiter_;
      unlink_locked(*w);
      place_locked(std::move(*w->value));
      w->value.reset();
      w->state = SendWaiter<T>::State::Granted;
      if (w->waker) {
        // A sender that holds more for this channel is woken once there is
        // room for them, not by every take (see set_send_wake_room); at half
        // the capacity at most, so that the receiver still has values queued
        // while the sender refills.
        const std::size_t room = std::min(w->waker.send_wake_room(), std::max<std::size_t>(1, capacity_ / 2));
        if (room == 0) {
          wakers.add(std::move(w->waker));
        } else {
          deferred_.push_back(DeferredWake{std::move(w->waker), room});
        }
      }
      granted = true;
    }
    if (granted) send_cv_.notify_all();
    if (!deferred_.empty()) release_deferred_locked(wakers, false);
    // kSlow stays while a deferred wake waits: every take then comes here.
    if (head_waiter_ == nullptr && overflow_.empty() && deferred_.empty() && slow_.load(std::memory_order_relaxed)) {
      ctl_.fetch_and(~kSlow, std::memory_order_seq_cst);
      slow_.store(false, std::memory_order_seq_cst);
    }
    if (placed_ && receiver_may_go_locked()) {
      clear_recv_waiting_locked();
      if (recv_waker_) wakers.add(std::move(recv_waker_));
      recv_cv_.notify_one();
    }
    placed_ = false;
  }

  // A blocked receiver's wait for the next value without sleeping, bounded to
  // a few microseconds; it stops spinning once a spin comes out empty (a
  // sender slower than that gains nothing from it).
  // The end is looked for only with the clock: its flags share the senders'
  // line, which a read on every pass would pull away from them.
  void spin_for_value() {
    // A steady stream finds its next value queued: no clock read for it.
    if (has_value()) return;
    const auto deadline = std::chrono::steady_clock::now() + kRecvSpin;
    for (unsigned i = 1;; ++i) {
      if (has_value()) return;
      cpu_relax();
      if (i % 32 == 0) {
        if (looks_ended()) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
      }
    }
    recv_spin_ = false;
  }

  void link_locked(SendWaiter<T>& w) {
    w.state = SendWaiter<T>::State::Waiting;
    w.prev = tail_waiter_;
    w.next = nullptr;
    if (tail_waiter_ != nullptr) tail_waiter_->next = &w;
    else head_waiter_ = &w;
    tail_waiter_ = &w;
  }

  void unlink_locked(SendWaiter<T>& w) {
    if (w.prev != nullptr) w.prev->next = w.next;
    else head_waiter_ = w.next;
    if (w.next != nullptr) w.next->prev = w.prev;
    else tail_waiter_ = w.prev;
    w.prev = w.next = nullptr;
  }

  const std::size_t capacity_;
  const std::size_t ring_capacity_;  // what the ring may hold: the capacity, up to its slots
  const std::uint64_t mask_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> ctl_{0};  // tail position * kTailOne | kRecvWaiting | kSlow | kClosed
  std::atomic<std::uint64_t> head_seen_{0};         // a head a sender read, at most the real one
  alignas(64) std::atomic<std::uint64_t> head_{0};  // moved by the receiver alone
  std::atomic<bool> slow_{false};                   // kSlow's mirror; written under the lock
  bool recv_spin_ = false;                          // the blocked receiver's own: spin before parking
  alignas(64) std::atomic<std::size_t> senders_{0};
  std::atomic<std::size_t> overflow_len_{0};
  std::mutex mu_;
  std::condition_variable send_cv_;
  std::condition_variable recv_cv_;
  Ring<T> overflow_;  // values beyond the ring, for a capacity larger than it
  SendWaiter<T>* head_waiter_ = nullptr;
  SendWaiter<T>* tail_waiter_ = nullptr;
  Waker recv_waker_;
  /// A granted sender's wake, held until the channel has `room` slots free.
  struct DeferredWake {
    Waker waker;
    std::size_t room;
  };
  std::vector<DeferredWake> deferred_;
  bool placed_ = false;  // a lock holder put a value in the ring since the last wake check
};

}  // namespace detail

template <class T>
class BoundedChannel {
 public:
  class Sender;
  class Receiver;

  /// The sending and the receiving handle of a new channel. A smaller
  /// `ring_limit` keeps fewer values in the lock-free ring, the rest queued
  /// under the lock: for a large channel that seldom holds much, whose full
  /// ring would be memory that is allocated up front and never used.
  static std::pair<Sender, Receiver> create(std::size_t capacity, std::size_t ring_limit = detail::kMaxRingSlots) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity, ring_limit);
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
    /// No free slot and not closed at this moment; a snapshot.
    bool looks_full() const noexcept { return state_->looks_full(); }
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
          if (!value_) value_ = state_->pop_woken();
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
