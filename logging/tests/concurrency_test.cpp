// Spans and lines from many threads at once: each line carries the spans of
// the thread that wrote it, and nothing else.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane/logging/capture.hpp"
#include "orvane/logging/log.hpp"
#include "orvane/test/latch.hpp"
#include "quiet_logging.hpp"

namespace orvane::log {
namespace {

using ConcurrencyTest = test_support::QuietLogging;

constexpr int kThreads = 8;
constexpr int kLines = 200;

std::vector<Field> actor_fields(std::uint64_t id) { return {{"id", id}, {"label", "w" + std::to_string(id)}}; }

// The number after `prefix` in `text`, e.g. "line 3 17" with prefix "line " gives 3.
std::uint64_t number_after(const std::string& text, const std::string& prefix) {
  return std::stoull(text.substr(prefix.size()));
}

TEST_F(ConcurrencyTest, EachThreadsLinesCarryItsOwnSpan) {
  set_filter("debug");
  CaptureSink sink;
  // One span shared by every thread, entered on all of them at once.
  const auto run = make_span(Level::Error, "test", "Run", {{"run", std::uint64_t{42}}});
  orvane::test::Latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const auto id = static_cast<std::uint64_t>(i);
      SpanGuard shared(run);
      SpanGuard own(make_span(Level::Error, "actor::actor", "Actor", actor_fields(id)));
      start.arrive_and_wait();
      for (int j = 0; j < kLines; ++j) ORVANE_DEBUG("test", "line " + std::to_string(i) + " " + std::to_string(j));
    });
  }
  for (auto& t : threads) t.join();

  std::map<std::uint64_t, int> per_thread;
  for (const auto& r : sink.with_text("line ")) {
    const auto writer = number_after(r.text, "line ");
    ++per_thread[writer];
    ASSERT_EQ(r.spans.size(), 2u) << r.text;
    EXPECT_EQ(r.spans[0].name, "Run");
    EXPECT_EQ(r.spans[0].fields, (std::vector<Field>{{"run", std::uint64_t{42}}}));
    EXPECT_EQ(r.spans[1].name, "Actor");
    EXPECT_EQ(r.spans[1].fields, actor_fields(writer)) << r.text;
  }
  ASSERT_EQ(per_thread.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [id, count] : per_thread) EXPECT_EQ(count, kLines) << id;
}

// Threads that nest spans deeper than the stack's inline room and then end:
// each line carries its own thread's spans, and (under LeakSanitizer) no
// thread leaves its stack behind.
TEST_F(ConcurrencyTest, ThreadsEndAfterDeepNesting) {
  constexpr std::uint64_t kDepth = 40;
  set_filter("info");
  CaptureSink sink;
  orvane::test::Latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::vector<std::optional<SpanGuard>> guards(kDepth);
      for (std::uint64_t d = 0; d < kDepth; ++d) {
        guards[d].emplace(make_span(Level::Error, "test", "Depth", {{"thread", std::uint64_t(i)}, {"d", d}}));
      }
      start.arrive_and_wait();
      ORVANE_INFO("test", "deep " + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();

  const auto lines = sink.with_text("deep ");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads));
  for (const auto& r : lines) {
    const auto writer = number_after(r.text, "deep ");
    ASSERT_EQ(r.spans.size(), kDepth) << r.text;
    for (std::uint64_t d = 0; d < kDepth; ++d) {
      EXPECT_EQ(r.spans[d].fields, (std::vector<Field>{{"thread", writer}, {"d", d}})) << r.text;
    }
  }
}

// Like the runtime's workers: tasks resume on whichever thread is free and
// enter their span around each resumption only.
TEST_F(ConcurrencyTest, TaskSpansFollowResumptionsAcrossThreads) {
  constexpr int kTasks = 16;
  constexpr int kSteps = 50;
  constexpr int kWorkers = 4;
  set_filter("info");
  CaptureSink sink;

  std::vector<SpanRef> spans;
  for (int t = 0; t < kTasks; ++t) {
    spans.push_back(make_span(Level::Error, "actor::actor", "Actor", actor_fields(static_cast<std::uint64_t>(t))));
  }
  std::mutex mutex;
  std::deque<int> queue;
  for (int s = 0; s < kSteps; ++s) {
    for (int t = 0; t < kTasks; ++t) queue.push_back(t);
  }
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        int task;
        {
          std::lock_guard lock(mutex);
          if (queue.empty()) return;
          task = queue.front();
          queue.pop_front();
        }
        {
          SpanGuard resumed(spans[static_cast<std::size_t>(task)]);
          ORVANE_INFO("test", "task " + std::to_string(task) + " resumed");
        }
        // Between resumptions the worker is in no span.
        EXPECT_EQ(current_span(), nullptr);
      }
    });
  }
  for (auto& w : workers) w.join();

  const auto lines = sink.with_text("task ");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTasks * kSteps));
  for (const auto& r : lines) {
    ASSERT_EQ(r.spans.size(), 1u) << r.text;
    EXPECT_EQ(r.spans[0].fields, actor_fields(number_after(r.text, "task "))) << r.text;
  }
}

// Filters replaced and sinks attached while other threads write: every line
// that does get through still carries the right span.
TEST_F(ConcurrencyTest, FilterAndSinkChangesWhileWriting) {
  set_filter("info");
  CaptureSink sink;
  orvane::test::Latch start(kThreads + 1);
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i) {
    writers.emplace_back([&, i] {
      const auto id = static_cast<std::uint64_t>(i);
      SpanGuard own(make_span(Level::Error, "actor::actor", "Actor", actor_fields(id)));
      start.arrive_and_wait();
      for (int j = 0; j < kLines; ++j) {
        ORVANE_DEBUG("test", "line " + std::to_string(i));
        ORVANE_INFO("test", "line " + std::to_string(i));
      }
    });
  }
  std::thread changer([&] {
    start.arrive_and_wait();
    for (int k = 0; k < 100; ++k) {
      set_filter(k % 2 == 0 ? "trace" : "test=info,off");
      CaptureSink passing;  // attached and detached at once
    }
  });
  for (auto& t : writers) t.join();
  changer.join();

  const auto lines = sink.with_text("line ");
  EXPECT_FALSE(lines.empty());
  for (const auto& r : lines) {
    ASSERT_EQ(r.spans.size(), 1u) << r.text;
    EXPECT_EQ(r.spans[0].fields, actor_fields(number_after(r.text, "line "))) << r.text;
  }
}

}  // namespace
}  // namespace orvane::log
