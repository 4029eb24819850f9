// InlineList<T, N>: a short list of values kept inside the object up to N,
// on the heap beyond; lets channels carry wakers and dropped values out of
// their lock without a heap allocation in the common case.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace orvane::detail {

template <class T, std::size_t N>
class InlineList {
 public:
  void push_back(T value) {
    if (size_ < N) {
      inline_[size_++].emplace(std::move(value));
    } else {
      spill_.push_back(std::move(value));
    }
  }

  bool empty() const noexcept { return size_ == 0; }

  /// Calls `f` on every value in the order they were added.
  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < size_; ++i) f(*inline_[i]);
    for (auto& v : spill_) f(v);
  }

 private:
  std::array<std::optional<T>, N> inline_;
  std::size_t size_ = 0;
  std::vector<T> spill_;
};

}  // namespace orvane::detail
