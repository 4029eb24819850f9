// Small actors used across the actor tests.
#pragma once

#include <memory>
#include <string>

#include "orvane/runtime/semaphore.hpp"
#include "test_support.hpp"

namespace orvane::test {

struct Add {
  int n;
  using Reply = int;
};
struct Fail {
  using Reply = Result<int, TestError>;
};
struct Peek {
  using Reply = int;
};
struct SyncFail {
  using Reply = Result<int, TestError>;
};
/// Keeps the actor inside its handler until the semaphore gives a permit.
struct Hold {
  std::shared_ptr<Semaphore> gate;
};
/// Records an error and stops the actor from inside a handler.
struct StopWith {
  std::optional<std::string> error;
};
struct Explode {
  bool with_text = true;
};
/// Answered later, by Settle: with n, or with an error when n is negative.
struct Later {
  int n;
  using Reply = Result<int, TestError>;
};
/// Answers (or, with drop, drops) every Later taken so far, in order; tells
/// which of them have lost their requester.
struct Settle {
  bool drop = false;
  using Reply = std::vector<bool>;
};

/// Counts what it is sent and writes every handled message to a journal.
class Counter : public Actor<Counter> {
 public:
  using Error = TestError;
  explicit Counter(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  Task<int> handle(Add m, Context<Counter>&) {
    total_ += m.n;
    journal_->add("add " + std::to_string(m.n));
    co_return total_;
  }
  Task<Result<int, TestError>> handle(Fail, Context<Counter>&) {
    journal_->add("fail");
    co_return err(TestError("boom"));
  }
  int handle(Peek) {
    journal_->add("peek");
    return total_;
  }
  Result<int, TestError> handle(SyncFail) {
    journal_->add("syncfail");
    return err(TestError("sync boom"));
  }
  Task<void> handle(Hold h, Context<Counter>&) {
    journal_->add("hold");
    auto permit = co_await h.gate->acquire();
    journal_->add("released");
  }
  Task<void> handle(StopWith s, Context<Counter>& ctx) {
    if (s.error) ctx.stop(TestError(*s.error));
    else ctx.stop();
    co_return;
  }
  Task<void> handle(Later m, Context<Counter>&, Replier<Result<int, TestError>> reply) {
    journal_->add("later " + std::to_string(m.n));
    later_.emplace_back(m.n, std::move(reply));
    co_return;
  }
  Task<std::vector<bool>> handle(Settle s, Context<Counter>&) {
    std::vector<bool> abandoned;
    for (auto& [n, reply] : later_) {
      abandoned.push_back(reply.abandoned());
      if (s.drop) continue;
      if (n < 0) {
        std::move(reply).send(err(TestError("later boom")));
      } else {
        std::move(reply).send(n);
      }
    }
    later_.clear();
    co_return abandoned;
  }
  Task<void> handle(Explode e, Context<Counter>&) {
    if (e.with_text) throw std::runtime_error("kaboom");
    throw 42;
    co_return;
  }

 private:
  std::shared_ptr<Journal> journal_;
  int total_ = 0;
  std::vector<std::pair<int, Replier<Result<int, TestError>>>> later_;
};

/// A supervisor that records the events of its children of type C.
template <class C>
class Probe : public Actor<Probe<C>> {
 public:
  using Error = TestError;
  explicit Probe(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  Task<void> handle(SupervisionEvent<C> ev, Context<Probe>&) {
    journal_->add(describe(ev));
    co_return;
  }

 private:
  std::shared_ptr<Journal> journal_;
};

struct Publish {
  int value;
};
/// The same, published by a handler that is a plain function.
struct PublishNow {
  int value;
};
/// Asks a subject how many observers its set holds.
struct CountObservers {
  using Reply = std::size_t;
};

/// Publishes ints to its observers; also accepts ints itself, so that it can
/// try to observe itself.
class Subject : public Actor<Subject> {
 public:
  using Error = TestError;
  ObserverSet<int>& observers(ObserversOf<int>) { return observers_; }
  Task<void> handle(Publish p, Context<Subject>&) { co_await notify_observers(observers_, p.value); }
  Task<void> handle(PublishNow p, Context<Subject>&) { return notify_observers_now(observers_, p.value); }
  Task<void> handle(int, Context<Subject>&) { co_return; }
  std::size_t handle(CountObservers) { return observers_.size(); }

 private:
  ObserverSet<int> observers_;
};

}  // namespace orvane::test
