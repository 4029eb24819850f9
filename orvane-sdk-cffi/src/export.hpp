// The frame every export runs in: its pointer arguments are checked, the
// library instance is taken, its failures become one ERROR line and its single
// failure code, and no exception ever reaches the host.
#pragma once

#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvane/runtime/error.hpp"
#include "orvane/runtime/result.hpp"
#include "velorin.h"

namespace orvane::cffi {

class FifoBuffer;
class SdkProxy;

/// A temporary reference to the installed instance, or null.
std::shared_ptr<SdkProxy> load_instance() noexcept;

/// The error object of the C interface for a plain text.
BoxedError text_error(std::string message);

/// Logs "<export>: <report>" at ERROR under the target "velorin".
void log_export_failure(std::string_view export_name, const Error& error) noexcept;
void log_export_failure(std::string_view export_name, std::string_view report) noexcept;

/// Fails on a thread that runs library tasks (a callback's thread): a call that
/// waits for the library there could hold up the very thread it waits for.
Result<void, BoxedError> refuse_on_library_thread();

/// Marks this export as a call by the thread that holds a frame taken from the
/// frame FIFO, if it is that thread: the call may wait for the library, whose
/// frames would otherwise wait for that thread's release.
class HolderCallScope {
 public:
  explicit HolderCallScope(SdkProxy& proxy);
  ~HolderCallScope();
  HolderCallScope(const HolderCallScope&) = delete;
  HolderCallScope& operator=(const HolderCallScope&) = delete;

 private:
  FifoBuffer* fifo_ = nullptr;
};

namespace detail {

// Runs `f`; an exception becomes the failure code with its text logged.
template <class R, class F>
R guarded(std::string_view name, R failure, F&& f) noexcept {
  try {
    return std::forward<F>(f)();
  } catch (const std::exception& e) {
    log_export_failure(name, e.what());
  } catch (...) {
    log_export_failure(name, "unknown failure");
  }
  return failure;
}


template <class R, bool MarkHolderCall, class Body>
R run_export(std::string_view name, R failure, std::initializer_list<const void*> required, Body&& body) noexcept {
  for (const void* pointer : required) {
    if (pointer == nullptr) return static_cast<R>(ORVANE_ERROR_INVALID_ARGUMENTS);
  }
  return detail::guarded<R>(name, failure, [&]() -> R {
    std::shared_ptr<SdkProxy> proxy = load_instance();
    if (!proxy) return static_cast<R>(ORVANE_ERROR_NOT_INITIALIZED);
    auto outcome = [&] {
      if constexpr (MarkHolderCall) {
        HolderCallScope holder_call(*proxy);
        return std::forward<Body>(body)(*proxy);
      } else {
        return std::forward<Body>(body)(*proxy);
      }
    }();
    proxy.reset();
    if (outcome.ok()) return static_cast<R>(std::move(outcome).value());
    const BoxedError& error = outcome.error();
    if (error) {
      log_export_failure(name, *error);
    } else {
      log_export_failure(name, "unknown failure");
    }
    return failure;
  });
}

}  // namespace detail

/// The export prologue. `required` are the pointer arguments that must not be
/// NULL (-8 when one is, before anything else and without a log line); then
/// the instance is loaded (-10 when there is none, without a log line); then
/// `body(SdkProxy&)` runs. The body returns a Result<T, BoxedError>: its value,
/// converted to R, is returned; its error is logged as "<name>: <report>" and gives `failure`.
/// An exception is treated the same way. The instance reference is dropped
/// before the export returns.
template <class R, class Body>
R run_export(std::string_view name, R failure, std::initializer_list<const void*> required, Body&& body) noexcept {
  return detail::run_export<R, true>(name, failure, required, std::forward<Body>(body));
}

/// run_export for the frame FIFO's own exports: they never wait for the
/// library, so a call from the thread that holds a frame changes nothing.
template <class R, class Body>
R run_fifo_export(std::string_view name, R failure, std::initializer_list<const void*> required, Body&& body) noexcept {
  return detail::run_export<R, false>(name, failure, required, std::forward<Body>(body));
}

namespace detail {

// `body` behind the refusal on a library thread.
template <class Body>
auto refusing_on_library_thread(Body& body) {
  return [&body](SdkProxy& proxy) -> decltype(body(proxy)) {
    if (auto refused = refuse_on_library_thread(); !refused.ok()) return err(std::move(refused).error());
    return std::forward<Body>(body)(proxy);
  };
}

}  // namespace detail

/// `run_export` for an export that may wait (for the core, a lock a host
/// thread holds while it waits): on a library thread it is refused once the
/// instance is loaded, before `body` takes any lock or waits on anything.
template <class R, class Body>
R run_waiting_export(std::string_view name, R failure, std::initializer_list<const void*> required,
                     Body&& body) noexcept {
  return detail::run_export<R, true>(name, failure, required, detail::refusing_on_library_thread(body));
}

/// `run_waiting_export` for the frame FIFO's takes: they wait for a frame, never
/// for the library, so a call from the thread that holds a frame changes nothing.
template <class R, class Body>
R run_fifo_take_export(std::string_view name, R failure, std::initializer_list<const void*> required,
                       Body&& body) noexcept {
  return detail::run_export<R, false>(name, failure, required, detail::refusing_on_library_thread(body));
}

}  // namespace orvane::cffi
