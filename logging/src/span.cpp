// Spans and the per-thread stack of entered spans.
#include <algorithm>
#include <utility>

#include "orvane/logging/filter.hpp"
#include "orvane/logging/span.hpp"
#include "span_stack.hpp"

namespace orvane::log {
namespace {

std::vector<const SpanRef*>& stack() noexcept {
  thread_local std::vector<const SpanRef*> entered;
  return entered;
}

}  // namespace

const std::vector<const SpanRef*>& detail::entered_spans() noexcept { return stack(); }

Span::Span(Level level, std::string target, std::string name, std::vector<Field> fields)
    : level_(level), target_(std::move(target)), name_(std::move(name)), fields_(std::move(fields)) {}

SpanRef make_span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  if (!enabled(level, target)) return nullptr;
  return std::make_shared<const Span>(level, std::string(target), std::string(name), std::move(fields));
}

SpanGuard::SpanGuard(SpanRef span) : owned_(std::move(span)) {
  if (owned_ != nullptr) {
    entry_ = &owned_;
    stack().push_back(entry_);
  }
}

SpanGuard::SpanGuard(Borrowed borrowed) {
  if (borrowed.span != nullptr) {
    entry_ = &borrowed.span;
    stack().push_back(entry_);
  }
}

SpanGuard::~SpanGuard() {
  if (entry_ == nullptr) return;
  auto& entered = stack();
  if (!entered.empty() && entered.back() == entry_) {
    entered.pop_back();
    return;
  }
  // Guards left out of order: remove just this guard's own (innermost) entry.
  auto it = std::find(entered.rbegin(), entered.rend(), entry_);
  if (it != entered.rend()) entered.erase(std::next(it).base());
}

SpanRef current_span() {
  const auto& entered = stack();
  return entered.empty() ? nullptr : *entered.back();
}

}  // namespace orvane::log
