// The process-wide slot of the library instance, and the exports that fill
// and empty it. Initialization and deinitialization are serialized with each
// other; every other export only loads the slot, without a lock.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "export.hpp"
#include "lifecycle.hpp"
#include "orvane/actor/signal.hpp"
#include "sdk_proxy.hpp"

namespace orvane::cffi {

std::atomic<void (*)()> deinitialize_wait_hook{nullptr};

namespace {

// Set when the last reference handed out by the slot is gone.
struct Released {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  void signal() {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    if (done) return;
    if (auto hook = deinitialize_wait_hook.load()) {
      lock.unlock();
      hook();
      lock.lock();
    }
    cv.wait(lock, [this] { return done; });
  }
};

struct Lifecycle {
  std::mutex mutex;  // held for a whole initialization or deinitialization
  std::unique_ptr<SdkProxy> owner;
  std::shared_ptr<Released> released;
};

// Never destroyed: exports may run while static objects are torn down.
Lifecycle& lifecycle() {
  static auto* l = new Lifecycle();
  return *l;
}

std::atomic<std::shared_ptr<SdkProxy>>& slot() {
  static auto* s = new std::atomic<std::shared_ptr<SdkProxy>>();
  return *s;
}

int32_t initialize() {
  if (load_instance()) return ORVANE_ERROR_ALREADY_INITIALIZED;
  auto refused = refuse_on_library_thread();
  if (!refused.ok()) {
    log_export_failure("OrvaneInitialize", *refused.error());
    return ORVANE_ERROR_GENERIC;
  }
  auto& l = lifecycle();
  std::lock_guard lock(l.mutex);
  // Another thread may have initialized while this one waited for the lock.
  if (slot().load()) return ORVANE_ERROR_ALREADY_INITIALIZED;
  auto created = SdkProxy::create();
  if (!created.ok()) {
    log_export_failure("OrvaneInitialize", *created.error());
    return ORVANE_ERROR_GENERIC;
  }
  l.owner = std::move(created).value();
  l.released = std::make_shared<Released>();
  // The references the slot hands out do not own the instance: the last one
  // only tells deinitialization that it may proceed.
  std::shared_ptr<SdkProxy> shared(l.owner.get(), [released = l.released](SdkProxy*) { released->signal(); });
  slot().store(std::move(shared));
  return ORVANE_SUCCESS;
}

int32_t deinitialize() {
  if (!load_instance()) return ORVANE_ERROR_NOT_INITIALIZED;
  auto refused = refuse_on_library_thread();
  if (!refused.ok()) {
    log_export_failure("OrvaneDeinitialize", *refused.error());
    return ORVANE_ERROR_GENERIC;
  }
  auto& l = lifecycle();
  std::lock_guard lock(l.mutex);
  if (!slot().exchange(nullptr)) return ORVANE_ERROR_NOT_INITIALIZED;
  // Exports still running with the instance finish first.
  l.released->wait();
  std::unique_ptr<SdkProxy> proxy = std::move(l.owner);
  l.released.reset();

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

std::shared_ptr<SdkProxy> load_instance() noexcept { return slot().load(); }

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

int32_t OrvaneIsInitialized(void) { return orvane::cffi::load_instance() ? 1 : 0; }

}  // extern "C"
