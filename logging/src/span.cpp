// Spans and the per-thread stack of entered spans.
#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "orvane/logging/filter.hpp"
#include "orvane/logging/span.hpp"
#include "span_stack.hpp"

namespace orvane::log {
namespace {

// One thread's entered spans. It has no destructor on purpose: where
// thread-local storage is emulated (mingw-w64), a thread's variables are freed
// before the destructors of its thread-local objects run, which would then
// work on freed memory. Shallow nesting stays in the inline slots; a deeper
// stack moves to the heap until the thread has left every span, so a thread
// ends with nothing allocated.
class EnteredStack {
 public:
  std::span<const SpanRef* const> entries() const noexcept { return {data(), size_}; }

  void push(const SpanRef* entry) {
    if (size_ == capacity_) grow();
    data()[size_++] = entry;
  }

  // Removes the innermost occurrence of `entry`, if any.
  void remove(const SpanRef* entry) noexcept {
    const SpanRef** begin = data();
    std::size_t i = size_;
    while (i > 0 && begin[i - 1] != entry) --i;
    if (i == 0) return;
    std::copy(begin + i, begin + size_, begin + i - 1);
    if (--size_ == 0 && heap_ != nullptr) {
      delete[] heap_;
      heap_ = nullptr;
      capacity_ = kInline;
    }
  }

 private:
  static constexpr std::size_t kInline = 16;

  const SpanRef** data() noexcept { return heap_ != nullptr ? heap_ : inline_; }
  const SpanRef* const* data() const noexcept { return heap_ != nullptr ? heap_ : inline_; }

  void grow() {
    const std::size_t capacity = capacity_ * 2;
    auto* bigger = new const SpanRef*[capacity];
    std::copy(data(), data() + size_, bigger);
    delete[] heap_;
    heap_ = bigger;
    capacity_ = capacity;
  }

  const SpanRef* inline_[kInline] = {};
  const SpanRef** heap_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;
};
static_assert(std::is_trivially_destructible_v<EnteredStack>);

thread_local EnteredStack t_entered;

}  // namespace

std::span<const SpanRef* const> detail::entered_spans() noexcept { return t_entered.entries(); }

Span::Span(Level level, std::string target, std::string name, std::vector<Field> fields)
    : level_(level), target_(std::move(target)), name_(std::move(name)), fields_(std::move(fields)) {}

SpanRef make_span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  if (!enabled(level, target)) return nullptr;
  return std::make_shared<const Span>(level, std::string(target), std::string(name), std::move(fields));
}

SpanGuard::SpanGuard(SpanRef span) : owned_(std::move(span)) {
  if (owned_ != nullptr) {
    entry_ = &owned_;
    t_entered.push(entry_);
  }
}

SpanGuard::SpanGuard(Borrowed borrowed) {
  if (borrowed.span != nullptr) {
    entry_ = &borrowed.span;
    t_entered.push(entry_);
  }
}

// Guards left out of order remove just their own (innermost) entry.
SpanGuard::~SpanGuard() {
  if (entry_ != nullptr) t_entered.remove(entry_);
}

SpanRef current_span() {
  const auto entered = t_entered.entries();
  return entered.empty() ? nullptr : *entered.back();
}

}  // namespace orvane::log
