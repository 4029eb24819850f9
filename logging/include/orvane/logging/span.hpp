// Spans: named, immutable sets of fields that every line written while the
// span is entered carries (an actor's id and label, for instance).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane/logging/level.hpp"

namespace orvane::log {

using FieldValue = std::variant<std::uint64_t, std::string>;

struct Field {
  std::string name;
  FieldValue value;

  friend bool operator==(const Field&, const Field&) = default;
};

/// Immutable once made, so one span can be entered on several threads at once.
class Span {
 public:
  Span(Level level, std::string target, std::string name, std::vector<Field> fields);

  Level level() const noexcept { return level_; }
  const std::string& target() const noexcept { return target_; }
  const std::string& name() const noexcept { return name_; }
  const std::vector<Field>& fields() const noexcept { return fields_; }

 private:
  Level level_;
  std::string target_;
  std::string name_;
  std::vector<Field> fields_;
};

using SpanRef = std::shared_ptr<const Span>;

/// Creates a span; returns nullptr when the filter does not let `level` lines
/// of `target` through, so a disabled span costs nothing further.
SpanRef make_span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields);

/// Enters a span on this thread for the guard's lifetime. Entered spans form a
/// per-thread stack; a null span is a no-op. A guard must be destroyed on the
/// thread that made it: a task that moves between threads enters its span
/// afresh around each resumption instead of holding a guard across a
/// suspension point.
class SpanGuard {
 public:
  /// A span reference that its owner keeps alive and unchanged for the
  /// guard's whole lifetime; entering it copies no reference count.
  struct Borrowed {
    const SpanRef& span;
  };

  explicit SpanGuard(SpanRef span);
  explicit SpanGuard(Borrowed borrowed);
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  SpanRef owned_;
  const SpanRef* entry_ = nullptr;  // what the stack holds; null for a null span
};

/// The innermost span entered on this thread, or nullptr.
SpanRef current_span();

}  // namespace orvane::log
