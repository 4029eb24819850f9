// Shared fixtures for the actor tests: a runtime, a log capture, a probe that
// records supervision events, and a gate that holds an actor inside a handler.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane/actor/actor.hpp"
#include "orvane/logging/capture.hpp"
#include "orvane/logging/log.hpp"
#include "orvane/runtime/runtime.hpp"
#include "orvane/test/eventually.hpp"

namespace orvane::test {


class TestError final : public Error {
 public:
  explicit TestError(std::string m, BoxedError cause = nullptr) : m_(std::move(m)), cause_(std::move(cause)) {}
  std::string message() const override { return m_; }
  const Error* cause() const noexcept override { return cause_.get(); }

 private:
  std::string m_;
  BoxedError cause_;
};

/// A thread-safe list of strings, for recording what actors did.
class Journal {
 public:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

inline std::string state_name(ActorState s) {
  switch (s) {
    case ActorState::Created: return "Created";
    case ActorState::Running: return "Running";
    case ActorState::Stopping: return "Stopping";
    case ActorState::Stopped: return "Stopped";
    default: return "Initial";
  }
}

/// Renders an event as "StateChanged(Running)", "Error(text)", "Terminated" or "Terminated(text)".
template <class A>
std::string describe(const SupervisionEvent<A>& ev) {
  using Ev = SupervisionEvent<A>;
  if (auto* s = std::get_if<typename Ev::StateChanged>(&ev.event)) return "StateChanged(" + state_name(s->state) + ")";
  if (auto* e = std::get_if<typename Ev::Error>(&ev.event)) return "Error(" + report(e->error) + ")";
  auto& t = std::get<typename Ev::Terminated>(ev.event);
  return t.error ? "Terminated(" + report(*t.error) + ")" : "Terminated";
}

/// Base fixture: one runtime with several workers and a capture of every log line.
class ActorTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_filter("trace"); }
  void TearDown() override { log::set_filter("info"); }

  template <class T>
  T run(Task<T> task) {
    return rt_->block_on(std::move(task));
  }

  std::unique_ptr<Runtime> rt_ = std::make_unique<Runtime>(Runtime::Options{"actor-test", 4});
  log::CaptureSink capture_;
};

}  // namespace orvane::test
