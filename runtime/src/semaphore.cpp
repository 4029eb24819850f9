/*
 * Hands out permits in arrival order. A request that cannot be met at once links its AcquireOp
 * into a queue guarded by mu_, and release deducts the permits for the head before waking it, so a
 * large request at the head holds back smaller ones behind it.
 */
#include "orvane/runtime/semaphore.hpp"

#include <vector>

namespace orvane {

bool Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(mu_);
  // Waiting tasks come first.
  if (head_ != nullptr || available_ < n) return false;
  available_ -= n;
  return true;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

void Semaphore::release(std::size_t n) {
  std::vector<Waker> to_wake;
  {
    std::lock_guard lock(mu_);
    available_ += n;
    // With 3 permits free and two waiters wanting 2 each, the first is granted, 1 is left and the
    // loop stops.
    while (head_ != nullptr && head_->n_ <= available_) {
      AcquireOp* op = head_;
      available_ -= op->n_;
      head_ = op->next_;
      if (head_ != nullptr) head_->prev_ = nullptr;
      else tail_ = nullptr;
      op->next_ = op->prev_ = nullptr;
      op->linked_ = false;
      op->granted_ = true;
      to_wake.push_back(std::move(op->waker_));
    }
  }
  // Waking after the lock is dropped lets a woken task use the semaphore without blocking on mu_.
  for (auto& w : to_wake) w.wake();
}

bool Semaphore::AcquireOp::await_suspend(std::coroutine_handle<> h) {
  auto waker = current_waker(h);
  std::lock_guard lock(sem_->mu_);
  if (sem_->head_ == nullptr && sem_->available_ >= n_) {
    sem_->available_ -= n_;
    return false;
  }
  waker_ = std::move(waker);
  prev_ = sem_->tail_;
  if (sem_->tail_ != nullptr) sem_->tail_->next_ = this;
  else sem_->head_ = this;
  sem_->tail_ = this;
  linked_ = true;
  return true;
}

Semaphore::AcquireOp::~AcquireOp() {
  bool give_back = false;
  bool recheck = false;
  {
    std::lock_guard lock(sem_->mu_);
    if (linked_) {
      // A smaller request behind this one may be satisfiable now.
      recheck = sem_->head_ == this;
      if (prev_ != nullptr) prev_->next_ = next_;
      else sem_->head_ = next_;
      if (next_ != nullptr) next_->prev_ = prev_;
      else sem_->tail_ = prev_;
    } else if (granted_) {
      // Granted but never resumed (the waiting task was aborted).
      give_back = true;
    }
  }
  // release locks mu_ itself, so it must run after the scope above. release(0) adds nothing but
  // reruns the grant loop for the new head.
  if (give_back) sem_->release(n_);
  else if (recheck) sem_->release(0);
}

}  // namespace orvane
