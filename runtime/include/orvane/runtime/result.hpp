// Result<T, E>: the value of a fallible operation, either a T or an error E.
// A small stand-in for std::expected, which C++20 does not have.
#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvane {

/// Wraps an error value so that it converts into any Result with that error type.
template <class E>
struct Err {
  E value;
};

// The decay makes the wrapper own its error: an lvalue argument is copied in, an rvalue moved, and
// a string literal is held as a `const char*`.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Implicit, so a function can simply return its value. Result itself is excluded so that copying
  // or moving a non-const Result picks the copy or move constructor, even where T could be built
  // from a Result.
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // G need not be E: err("text") arrives as Err<const char*> and still builds a std::string error.
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.value)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  // Tests for success, not the value held: a Result<bool, E> holding false converts to true.
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return checked_value(*this); }
  const T& value() const& { return checked_value(*this); }
  // Refers into this Result, so a caller that keeps the value must move it out before the Result
  // dies.
  T&& value() && { return std::move(checked_value(*this)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return checked_error(*this); }
  const E& error() const& { return checked_error(*this); }
  E&& error() && { return std::move(checked_error(*this)); }

 private:
  // Self is deduced with its constness, so one body serves both the const and the mutable
  // accessors.
  template <class Self>
  static auto& checked_value(Self& self) {
    if (!self.ok()) throw std::logic_error("Result::value() called on an error");
    return std::get<0>(self.v_);
  }
  template <class Self>
  static auto& checked_error(Self& self) {
    if (self.ok()) throw std::logic_error("Result::error() called on a value");
    return std::get<1>(self.v_);
  }

  // Alternative 0 is the value and 1 the error. Access goes by index, so T and E may be the same
  // type.
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Success is the default state because std::monostate comes first in the variant; `return {}`
  // relies on this.
  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.value)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {
    if (!ok()) throw std::logic_error("Result::value() called on an error");
  }

  E& error() & { return checked_error(*this); }
  const E& error() const& { return checked_error(*this); }
  E&& error() && { return std::move(checked_error(*this)); }

 private:
  template <class Self>
  static auto& checked_error(Self& self) {
    if (self.ok()) throw std::logic_error("Result::error() called on a value");
    return std::get<1>(self.v_);
  }

  std::variant<std::monostate, E> v_;
};

/// True for every Result<T, E>; lets generic code tell fallible results apart.
template <class T>
inline constexpr bool is_result_v = false;
// Also matches Result<void, E>, but not a const or reference type, which needs its qualifiers
// stripped first.
template <class T, class E>
inline constexpr bool is_result_v<Result<T, E>> = true;

}  // namespace orvane
