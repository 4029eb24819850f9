// Shared pieces of the export prologue.
#include "export.hpp"

#include "fifo/fifo_buffer.hpp"
#include "sdk_proxy.hpp"

#include "orvane/logging/log.hpp"
#include "orvane/runtime/runtime.hpp"

namespace orvane::cffi {

BoxedError text_error(std::string message) { return box_error(MessageError(std::move(message))); }

// Building the message can itself throw, and an exception leaving a noexcept function would end
// the process.
void log_export_failure(std::string_view export_name, std::string_view report) noexcept {
  try {
    ORVANE_ERROR("velorin", std::string(export_name) + ": " + std::string(report));
  } catch (...) {
    // Nothing is left to report with; the export still returns its code.
  }
}

void log_export_failure(std::string_view export_name, const Error& error) noexcept {
  try {
    // Turning the error into text happens inside this try because it may throw before the other
    // overload's own guard is reached.
    log_export_failure(export_name, orvane::report(error));
  } catch (...) {
  }
}

Result<void, BoxedError> refuse_on_library_thread() {
  if (Runtime::current_thread_drives_runtime()) {
    return err(text_error("called on a library thread (from a callback?): this function waits for the library"));
  }
  return {};
}

HolderCallScope::HolderCallScope(SdkProxy& proxy) {
  // The pointer is kept only when the FIFO accepted the entry, so the destructor leaves exactly as
  // often as was entered. It is not owning: run_export ends this scope before it drops its
  // instance reference.
  if (proxy.fifo && proxy.fifo->enter_holder_call()) fifo_ = proxy.fifo.get();
}

HolderCallScope::~HolderCallScope() {
  if (fifo_ != nullptr) fifo_->leave_holder_call();
}

}  // namespace orvane::cffi
