// When a network source reads its socket: on readiness for lone datagrams, in
// steps for a stream (longer ones for a slow stream), and back to readiness
// once a step finds nothing.
#include "orvane/source/network/read_schedule.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Next = ReadSchedule::Next;

struct Drain {
  std::size_t found;
  ReadSchedule::Clock::duration at;  // since the start of the case
  Next next;
  ReadSchedule::Clock::duration step = ReadSchedule::kStep;  // to the next read, when stepping
};

struct Case {
  const char* name;
  std::vector<Drain> drains;
  ReadSchedule::Clock::duration slow_step = ReadSchedule::kSlowStep;  // the schedule's
};

TEST(ReadSchedule, StepsOnlyThroughAStream) {
  const auto step = ReadSchedule::kStep;
  const auto slow = ReadSchedule::kSlowStep;
  const auto few = ReadSchedule::kSlowBelow;
  const std::vector<Case> cases = {
      {"lone datagrams stay on readiness",
       {{1, 0ms, Next::Readable}, {1, step + 1us, Next::Readable}, {3, 3 * step, Next::Readable}}},
      {"a second datagram within a step starts the steps",
       {{1, 0ms, Next::Readable}, {1, step / 2, Next::Step}}},
      {"steps go on while they find datagrams, and end at the first that finds none",
       {{1, 0ms, Next::Readable},
        {2, step / 2, Next::Step},
        {5, step / 2 + step, Next::Step, slow},
        {1, step / 2 + 3 * step, Next::Step, slow},
        {0, step / 2 + 5 * step, Next::Readable}}},
      {"a step that found fewer than its share of datagrams makes the next one long, counted over its real length",
       {{1, 0ms, Next::Readable},
        {1, 10us, Next::Step},
        {few, 10us + step, Next::Step},
        {few - 1, 10us + 2 * step, Next::Step, slow},
        {2 * few, 10us + 2 * step + slow, Next::Step},
        // Read late, three steps after the one before: its datagrams are few for that time.
        {2 * few, 10us + 5 * step + slow, Next::Step, slow}}},
      {"with a large receive buffer a slow stream's steps are longer still",
       {{1, 0ms, Next::Readable},
        {1, 10us, Next::Step},
        {few - 1, 10us + step, Next::Step, ReadSchedule::kLongSlowStep},
        {few * 5, 10us + step + ReadSchedule::kLongSlowStep, Next::Step}},
       ReadSchedule::kLongSlowStep},
      {"after the steps end, one datagram alone does not start them again",
       {{1, 0ms, Next::Readable}, {1, 10us, Next::Step}, {0, step, Next::Readable}, {1, step + 5us, Next::Readable}}},
      {"readiness that finds nothing changes nothing",
       {{1, 0ms, Next::Readable}, {0, 10us, Next::Readable}, {1, 20us, Next::Step}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadSchedule schedule(c.slow_step);
    const auto start = ReadSchedule::Clock::now();
    for (std::size_t i = 0; i < c.drains.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& d = c.drains[i];
      const auto now = start + d.at;
      ASSERT_EQ(schedule.after_drain(d.found, now), d.next);
      EXPECT_EQ(schedule.stepping(), d.next == Next::Step);
      if (d.next == Next::Step) {
        // Each step is one step after the read that set it, not before.
        EXPECT_EQ(schedule.next_step(), now + d.step);
        EXPECT_FALSE(schedule.step_due(now + d.step - 1us));
        EXPECT_TRUE(schedule.step_due(now + d.step));
      } else {
        EXPECT_FALSE(schedule.step_due(now + 10 * step));
      }
    }
  }
}

// A slow stream may speed up: its longer step needs a buffer that holds such
// a step of a fast stream. The common default limit (208 KiB, reported as
// twice that) does not, nor does a limit of 1 MiB.
TEST(ReadSchedule, TheLongSlowStepNeedsALargeReceiveBuffer) {
  const struct {
    std::size_t reported;
    ReadSchedule::Clock::duration slow_step;
  } cases[] = {
      {0, ReadSchedule::kSlowStep},
      {2 * 212992, ReadSchedule::kSlowStep},
      {std::size_t{2} << 20, ReadSchedule::kSlowStep},
      {ReadSchedule::kLongStepBuffer - 1, ReadSchedule::kSlowStep},
      {ReadSchedule::kLongStepBuffer, ReadSchedule::kLongSlowStep},
      {std::size_t{128} << 20, ReadSchedule::kLongSlowStep},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadSchedule::slow_step_for(c.reported), c.slow_step) << c.reported;
  EXPECT_GT(ReadSchedule::kLongSlowStep, ReadSchedule::kSlowStep);
}

}  // namespace
}  // namespace orvane
