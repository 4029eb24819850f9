// Semaphore: an asynchronous counting semaphore. Tasks wait for permits in
// first-come-first-served order; any thread may release.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

#include "orvane/runtime/waker.hpp"

namespace orvane {

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  /// Held permits, given back when the permit is destroyed (unless forgotten).
  class [[nodiscard]] Permit {
   public:
    Permit() = default;
    Permit(Semaphore* sem, std::size_t n) : sem_(sem), n_(n) {}
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)), n_(o.n_) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        sem_ = std::exchange(o.sem_, nullptr);
        n_ = o.n_;
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (sem_) std::exchange(sem_, nullptr)->release(n_);
    }
    /// Keeps the permits taken for good.
    void forget() noexcept { sem_ = nullptr; }

   private:
    Semaphore* sem_ = nullptr;
    std::size_t n_ = 0;
  };

  class [[nodiscard]] AcquireOp {
   public:
    AcquireOp(Semaphore* sem, std::size_t n) : sem_(sem), n_(n) {}
    AcquireOp(const AcquireOp&) = delete;
    ~AcquireOp();
    bool await_ready() { return sem_->try_acquire(n_); }
    bool await_suspend(std::coroutine_handle<>);
    Permit await_resume() noexcept {
      linked_ = false;
      granted_ = false;
      return Permit(sem_, n_);
    }

   private:
    friend class Semaphore;
    Semaphore* sem_;
    std::size_t n_;
    AcquireOp* next_ = nullptr;
    AcquireOp* prev_ = nullptr;
    Waker waker_;
    bool linked_ = false;
    bool granted_ = false;
  };

  /// `co_await acquire(n)` yields a Permit once n permits are free and every
  /// earlier waiter has been served.
  AcquireOp acquire(std::size_t n = 1) { return AcquireOp(this, n); }
  bool try_acquire(std::size_t n = 1);
  void release(std::size_t n = 1);
  std::size_t available() const;

 private:
  mutable std::mutex mu_;
  std::size_t available_;
  AcquireOp* head_ = nullptr;
  AcquireOp* tail_ = nullptr;
};

}  // namespace orvane
