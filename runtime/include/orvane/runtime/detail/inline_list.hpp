// InlineList<T, N>: a short list of values kept inside the object up to N,
// on the heap beyond; lets channels carry wakers and dropped values out of
// their lock without a heap allocation in the common case. An empty list is
// made and dropped at the cost of a counter: channels make one per operation.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace orvane::detail {

template <class T, std::size_t N>
class InlineList {
 public:
  InlineList() noexcept {}
  InlineList(const InlineList&) = delete;
  InlineList& operator=(const InlineList&) = delete;
  ~InlineList() {
    if (size_ != 0) destroy_inline();
  }

  void push_back(T value) {
    if (size_ < N) {
      ::new (static_cast<void*>(at(size_))) T(std::move(value));
      ++size_;
    } else {
      if (!spill_) spill_ = std::make_unique<std::vector<T>>();
      spill_->push_back(std::move(value));
    }
  }

  bool empty() const noexcept { return size_ == 0; }

  /// Calls `f` on every value in the order they were added.
  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < size_; ++i) f(*at(i));
    if (spill_) {
      for (auto& v : *spill_) f(v);
    }
  }

 private:
  void destroy_inline() noexcept {
    for (std::size_t i = 0; i < size_; ++i) std::destroy_at(at(i));
  }
  T* at(std::size_t i) noexcept { return std::launder(reinterpret_cast<T*>(storage_ + i * sizeof(T))); }

  alignas(T) unsigned char storage_[N * sizeof(T)];
  std::size_t size_ = 0;
  std::unique_ptr<std::vector<T>> spill_;
};

}  // namespace orvane::detail
