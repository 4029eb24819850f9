// The registrations of one kind of callback, keyed by the callback's address,
// and the listener task that carries items from the core to a callback.
//
// A callback may be registered several times; unregistering it stops every
// registration under its address. Unregistration also waits until no call of
// those registrations is running, so the host may free its user data as soon
// as it returns. It does not wait for a call running on its own thread (a
// callback unregistering itself), nor where waiting would close a circle of
// callbacks that wait for each other.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <orvane/runtime/bounded_channel.hpp>
#include <orvane/runtime/join_handle.hpp>
#include <orvane/runtime/task.hpp>
#include <orvane/runtime/waker.hpp>

namespace orvane::cffi {

/// What every registration of one library instance shares: once it is
/// closed, none of them starts another call.
class CallGate {
 public:
  /// From now on `Registration::enter` fails for every registration behind this gate.
  void close();

 private:
  friend class Registration;
  bool closed_ = false;  // under the registrations' lock
};

/// The state one listener task shares with whoever unregisters it.
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::shared_ptr<const CallGate> gate) : gate_(std::move(gate)) {}

  /// Marks a call as running on this thread; false once the registration is stopped.
  bool enter();
  /// Ends the call marked by `enter`.
  void leave();
  /// Whether a call marked by `enter` has not ended yet.
  bool call_running() const;
  /// Stops the registration and waits until its running call, if any, has
  /// ended (see the file comment for when it does not wait).
  void stop_and_wait();

  /// Threads waiting in `stop_and_wait` right now, process-wide (for tests).
  static std::size_t waiting_threads();

 private:
  std::shared_ptr<const CallGate> gate_;
  bool stopped_ = false;
  bool running_ = false;
  std::thread::id thread_;
};

/// The registrations of one kind, by callback address. The map's lock is held
/// only to insert or take entries, never while a task is stopped.
class ListenerRegistry {
 public:
  /// The key of the frame FIFO's feeder, which unregistration never removes.
  static constexpr std::uint64_t kFeederKey = ~std::uint64_t{0};

  ListenerRegistry() = default;
  ListenerRegistry(const ListenerRegistry&) = delete;
  ListenerRegistry& operator=(const ListenerRegistry&) = delete;

  void insert(std::uint64_t key, std::shared_ptr<Registration> registration, JoinHandle<void> task);
  /// Stops every registration under `key` and waits for their running calls.
  void remove(std::uint64_t key);
  /// Stops every registration, the feeder's too, waits for their running
  /// calls and ends their tasks.
  void remove_all();
  /// Takes the frame FIFO's feeder tasks out, for disabling the FIFO; the
  /// caller ends them.
  std::vector<JoinHandle<void>> take_feeder();
  /// The number of registrations under `key`.
  std::size_t count(std::uint64_t key) const;

 private:
  struct Entry {
    std::shared_ptr<Registration> registration;
    JoinHandle<void> task;
  };
  /// A registration taken out whose call may still run: a second
  /// unregistration of its key waits for that call as well (the first may
  /// have been made by the call itself, which does not wait).
  struct Stopping {
    std::uint64_t key;
    std::shared_ptr<Registration> registration;
  };
  static void end(std::vector<Entry>& taken);
  void keep_stopping(std::uint64_t key, const std::vector<Entry>& taken);
  void forget_ended_calls();
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::vector<Entry>> entries_;
  std::vector<Stopping> stopping_;
};

/// The body of a listener task: takes the channel's items one at a time and
/// hands each to `deliver` while the registration lives; releases each item
/// before it waits for the next.
template <class Item, class Deliver>
Task<void> listen(typename BoundedChannel<Item>::Receiver items, std::shared_ptr<Registration> registration,
                  Deliver deliver) {
  for (;;) {
    std::optional<Item> item = co_await items.recv();
    if (!item || !registration->enter()) co_return;
    // The host may wait in its callback for what this receive woke elsewhere
    // (a sender waiting for room), or for what its own calls wake.
    {
      HostCallScope host;
      try {
        deliver(*item);
      } catch (...) {
        // A host callback that throws must not end the library's thread.
      }
    }
    registration->leave();
  }
}

}  // namespace orvane::cffi
