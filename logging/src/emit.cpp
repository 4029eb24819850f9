// Recording a line: the spans are copied here, on the calling thread, since
// the thread's span stack means nothing to a writer running elsewhere.
#include <chrono>
#include <utility>

#include "dispatch.hpp"
#include "orvane/logging/log.hpp"
#include "orvane/logging/record.hpp"
#include "span_stack.hpp"

namespace orvane::log {

void emit(Level level, std::string_view target, std::string text) {
  if (!enabled(level, target)) return;
  Record record{level, std::string(target), std::move(text), {}, std::chrono::system_clock::now()};
  const auto entered = detail::entered_spans();
  record.spans.reserve(entered.size());
  for (const SpanRef* span : entered) record.spans.push_back(SpanRecord{(*span)->name(), (*span)->fields()});
  detail::dispatch(record);
}

}  // namespace orvane::log
