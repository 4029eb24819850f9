// A FIFO on one circular array that grows by doubling and never shrinks: a
// bounded queue that reached its working size allocates nothing more.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace orvane::detail {

template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  /// Destroys what is left from the front on, in the order it was queued.
  ~Ring() {
    while (!empty()) pop_front();
  }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  T& front() noexcept { return *slots_[head_]; }
  /// The value `i` places behind the front.
  T& operator[](std::size_t i) noexcept { return *slots_[(head_ + i) & (capacity_ - 1)]; }

  void push_back(T&& value) {
    if (size_ == capacity_) grow();
    slots_[(head_ + size_) & (capacity_ - 1)].emplace(std::move(value));
    ++size_;
  }
  void pop_front() noexcept {
    slots_[head_].reset();
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
  }
  void swap(Ring& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  void grow() {
    const std::size_t capacity = capacity_ == 0 ? 4 : capacity_ * 2;  // a power of two
    auto slots = std::make_unique<std::optional<T>[]>(capacity);
    for (std::size_t i = 0; i < size_; ++i) {
      auto& from = slots_[(head_ + i) & (capacity_ - 1)];
      slots[i].emplace(std::move(*from));
      from.reset();
    }
    slots_ = std::move(slots);
    capacity_ = capacity;
    head_ = 0;
  }

  std::unique_ptr<std::optional<T>[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace orvane::detail
