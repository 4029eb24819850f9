#include "orvane/runtime/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "orvane/runtime/available_parallelism.hpp"
#include "platform/thread_name.hpp"

namespace orvane {
namespace {

/// One parallel_for call: workers and the caller claim indexes until none are left.
struct Job {
  std::size_t count;
  const std::function<void(std::size_t)>* body;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex mu;
  std::condition_variable cv;
  std::exception_ptr error;

  void work() {
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        (*body)(i);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!error) error = std::current_exception();
      }
      if (done.fetch_add(1) + 1 == count) {
        std::lock_guard lock(mu);
        cv.notify_all();
      }
    }
  }
};

class Pool {
 public:
  Pool() {
    const std::size_t n = std::max<std::size_t>(1, available_parallelism());
    // A helper the system will not start leaves the pool smaller: the caller
    // of parallel_for does its share in any case, so fewer helpers (even
    // none) make the work slower, never undone.
    try {
      for (std::size_t i = 0; i < n; ++i) {
        threads_.emplace_back([this] {
          platform::set_current_thread_name("orvane-par");
          run();
        });
      }
    } catch (const std::system_error&) {
    }
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::size_t size() const { return threads_.size(); }

  void submit(const std::shared_ptr<Job>& job, std::size_t helpers) {
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < helpers; ++i) jobs_.push_back(job);
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job->work();
      job.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

Pool& pool() {
  static Pool instance;
  return instance;
}

}  // namespace

std::size_t parallel_pool_size() { return pool().size(); }

namespace detail {

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  auto job = std::make_shared<Job>();
  job->count = count;
  job->body = &body;
  if (count > 1) pool().submit(job, std::min(count - 1, pool().size()));
  job->work();
  {
    std::unique_lock lock(job->mu);
    job->cv.wait(lock, [&] { return job->done.load() == count; });
  }
  // Helpers may still hold the job; take the exception out so that its last
  // reference is dropped on this thread, which handles it.
  if (auto error = std::exchange(job->error, nullptr)) std::rethrow_exception(error);
}

}  // namespace detail
}  // namespace orvane
