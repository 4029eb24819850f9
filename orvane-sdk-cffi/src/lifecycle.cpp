// The process-wide slot of the library instance, and the exports that fill
// and empty it. Initialization and deinitialization are serialized with each
// other; every other export only loads the slot, without a lock.
//
// The slot is a plain atomic pointer plus a count of the references handed
// out. A load that finds the slot empty returns at once, uncounted; one that
// finds it full counts itself and reads the pointer again. So once
// deinitialization has emptied the slot and seen the count reach zero, no
// reference to the old instance is left anywhere, and callers that keep
// finding the slot empty cannot keep that count above zero.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "export.hpp"
#include "fifo/fifo_buffer.hpp"
#include "lifecycle.hpp"
#include "orvane/actor/signal.hpp"
#include "sdk_proxy.hpp"

namespace orvane::cffi {

std::atomic<void (*)()> deinitialize_wait_hook{nullptr};

namespace {

// Not std::atomic::wait: without a futex (mingw-w64) libstdc++ 12 checks the
// value outside the lock that its notify does not take, and loses wake-ups.
struct Slot {
  std::atomic<SdkProxy*> instance{nullptr};
  std::atomic<std::uint64_t> holders{0};
  std::atomic<bool> waiting{false};
  std::mutex mutex;
  std::condition_variable released;

  void release() noexcept {
    // Both sequentially consistent: either the waiter sees the count at zero,
    // or this side sees it waiting and notifies under its mutex.
    if (holders.fetch_sub(1) == 1 && waiting.load()) {
      std::lock_guard lock(mutex);
      released.notify_all();
    }
  }

  /// Returns once no reference taken from the slot is held any more.
  void wait_for_holders() noexcept {
    if (holders.load() == 0) return;
    if (auto hook = deinitialize_wait_hook.load()) hook();
    std::unique_lock lock(mutex);
    waiting.store(true);
    released.wait(lock, [this] { return holders.load() == 0; });
    waiting.store(false);
  }
};

// Never destroyed: exports may run while static objects are torn down.
Slot& slot() {
  static auto* s = new Slot();
  return *s;
}

// Serializes initialization and deinitialization with each other; owns the
// instance that the slot points to.
struct Lifecycle {
  std::mutex mutex;
  std::unique_ptr<SdkProxy> owner;
};

Lifecycle& lifecycle() {
  static auto* l = new Lifecycle();
  return *l;
}

bool installed() noexcept { return slot().instance.load() != nullptr; }

int32_t initialize() {
  if (installed()) return ORVANE_ERROR_ALREADY_INITIALIZED;
  auto refused = refuse_on_library_thread();
  if (!refused.ok()) {
    log_export_failure("OrvaneInitialize", *refused.error());
    return ORVANE_ERROR_GENERIC;
  }
  auto& l = lifecycle();
  std::lock_guard lock(l.mutex);
  // Another thread may have initialized while this one waited for the lock.
  if (installed()) return ORVANE_ERROR_ALREADY_INITIALIZED;
  auto created = SdkProxy::create();
  if (!created.ok()) return ORVANE_ERROR_GENERIC;
  l.owner = std::move(created).value();
  slot().instance.store(l.owner.get());
  return ORVANE_SUCCESS;
}

int32_t deinitialize() {
  if (!installed()) return ORVANE_ERROR_NOT_INITIALIZED;
  auto refused = refuse_on_library_thread();
  if (!refused.ok()) {
    log_export_failure("OrvaneDeinitialize", *refused.error());
    return ORVANE_ERROR_GENERIC;
  }
  auto& l = lifecycle();
  std::lock_guard lock(l.mutex);
  if (!installed()) return ORVANE_ERROR_NOT_INITIALIZED;
  // No callback call starts from here on, not even of a registration that an
  // export still running adds.
  l.owner->call_gate->close();
  slot().instance.store(nullptr);
  // Hosts waiting for a frame give up the instance with "not initialized".
  if (l.owner->fifo) l.owner->fifo->close();
  // A capture still opening (a file system that stopped answering) is given
  // up: the export that loads it fails, rather than hold up what follows.
  l.owner->runtime->request_stop();
  // Exports still running with the instance finish first.
  slot().wait_for_holders();
  std::unique_ptr<SdkProxy> proxy = std::move(l.owner);
  // The calls in flight finish. The listener tasks end, so that no part of
  // the core that stops below waits for room in their queues.
  for (ListenerMap* listeners : {&proxy->panic_listeners, &proxy->frames_listeners, &proxy->points_listeners,
                                 &proxy->sensor_info_listeners, &proxy->parser_listeners}) {
    listeners->remove_all();
  }

  // An Sdk that has stopped by itself has a closed mailbox; its task has ended then.
  (void)proxy->sdk_address->blocking_do_send(Signal::Terminate);
  if (proxy->sdk_task) {
    (void)proxy->sdk_task->wait();
    proxy->sdk_task.reset();
  }
  // The writer gets the Sdk's last lines before the runtime goes.
  proxy->log_guard.reset();
  proxy.reset();
  return ORVANE_SUCCESS;
}

}  // namespace

std::shared_ptr<SdkProxy> load_instance() noexcept {
  auto& s = slot();
  if (s.instance.load() == nullptr) return nullptr;
  s.holders.fetch_add(1);
  SdkProxy* instance = s.instance.load();
  if (instance == nullptr) {
    s.release();
    return nullptr;
  }
  try {
    // The reference does not own the instance; dropping it only uncounts it.
    return std::shared_ptr<SdkProxy>(instance, [](SdkProxy*) { slot().release(); });
  } catch (...) {
    // The control block could not be allocated; the deleter has already run.
    return nullptr;
  }
}

}  // namespace orvane::cffi

extern "C" {

int32_t OrvaneInitialize(void) {
  return orvane::cffi::detail::guarded<int32_t>("OrvaneInitialize", ORVANE_ERROR_GENERIC,
                                               [] { return orvane::cffi::initialize(); });
}

int32_t OrvaneDeinitialize(void) {
  return orvane::cffi::detail::guarded<int32_t>("OrvaneDeinitialize", ORVANE_ERROR_GENERIC,
                                               [] { return orvane::cffi::deinitialize(); });
}

int32_t OrvaneIsInitialized(void) { return orvane::cffi::installed() ? 1 : 0; }

}  // extern "C"
