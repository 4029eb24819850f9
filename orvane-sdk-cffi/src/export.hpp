// The frame every export runs in: its pointer arguments are checked, the
// library instance is taken, its failures become one ERROR line and its single
// failure code, and no exception ever reaches the host.
#pragma once

#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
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

/// The two ways in which exports differ in their prologue.
struct ExportOptions {
  /// The export may wait (for the core, or for a lock a host thread holds
  /// while it waits): on a library thread it is refused once the instance is
  /// loaded, before the body takes any lock or waits on anything.
  bool refuse_on_library_thread = false;
  /// The export counts as a call of the thread that holds a frame taken from
  /// the frame FIFO, if it is that thread (HolderCallScope). The FIFO's own
  /// exports do not: they never wait for the library, and a take waits only
  /// for a frame.
  bool holder_call = true;
};

/// For exports that may wait for the library.
inline constexpr ExportOptions kWaitingExport{.refuse_on_library_thread = true};
/// For the frame FIFO's exports that do not wait.
inline constexpr ExportOptions kFifoExport{.holder_call = false};
/// For the frame FIFO's takes, which wait for a frame.
inline constexpr ExportOptions kFifoTakeExport{.refuse_on_library_thread = true, .holder_call = false};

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

}  // namespace detail

/// The export prologue, the one entry point of every export. `required` are
/// the pointer arguments that must not be NULL (-8 when one is, before
/// anything else and without a log line); then the instance is loaded (-10
/// when there is none, without a log line); then, as `Options` say, the call
/// is marked as the frame holder's and refused on a library thread; then
/// `body(SdkProxy&)` runs. The body returns a Result<T, BoxedError>: its
/// value, converted to R, is returned; its error is logged as
/// "<name>: <report>" and gives `failure`. An exception is treated the same
/// way. The instance reference is dropped before the export returns.
template <class R, ExportOptions Options = ExportOptions{}, class Body>
R run_export(std::string_view name, R failure, std::initializer_list<const void*> required, Body&& body) noexcept {
  for (const void* pointer : required) {
    if (pointer == nullptr) return static_cast<R>(ORVANE_ERROR_INVALID_ARGUMENTS);
  }
  return detail::guarded<R>(name, failure, [&]() -> R {
    std::shared_ptr<SdkProxy> proxy = load_instance();
    if (!proxy) return static_cast<R>(ORVANE_ERROR_NOT_INITIALIZED);
    auto outcome = [&]() -> decltype(std::forward<Body>(body)(*proxy)) {
      std::optional<HolderCallScope> holder_call;
      if constexpr (Options.holder_call) holder_call.emplace(*proxy);
      if constexpr (Options.refuse_on_library_thread) {
        if (auto refused = refuse_on_library_thread(); !refused.ok()) return err(std::move(refused).error());
      }
      return std::forward<Body>(body)(*proxy);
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

}  // namespace orvane::cffi
