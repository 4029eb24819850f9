// The aggregation rules as tables: time rule boundaries, the start moving
// back, the part cap, the parity split by time deltas, the 3073-part frames,
// empty batches and empty frames, mode changes mid-frame, and wide arithmetic
// at the ends of the timestamp range.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "orvane/sensor/frame_aggregator.hpp"

namespace orvane::sensor {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kHandle = 7;

/// One point: its parity bits and its time delta.
struct Pt {
  // The tables use 0 and 4 as the two parities.
  std::uint16_t flags = 0;
  // Deltas add up within a batch: a split moves the second piece's timestamp on by the sum of the
  // deltas before it.
  std::uint16_t delta = 0;
};

/// One batch and the rule that aggregates it: 'P' parity, 'T' time with `period`.
struct B {
  std::int64_t ts = 0;
  std::vector<Pt> pts;
  // Any value other than 'P' selects the time rule; the parity rule ignores `period`.
  char rule = 'P';
  std::uint64_t period = FrameAggregationMode::kTimePeriod;
};

// Serves both point and raw point batches, taking the point type from the batch's own vector.
template <class Batch>
std::shared_ptr<Batch> batch_of(const B& b) {
  auto out = std::make_shared<Batch>();
  out->handle = kHandle;
  out->timestamp = b.ts;
  // This value and the sequence id below are the ones the split test expects to find in both
  // pieces.
  out->receive_time = 42;
  out->sequence_id = 9;
  for (const Pt& p : b.pts) {
    typename decltype(out->points)::value_type point{};
    point.flags = p.flags;
    point.relative_timestamp = p.delta;
    out->points.push_back(point);
  }
  return out;
}

std::vector<B> repeat(const B& b, std::size_t n) { return std::vector<B>(n, b); }
// The left list is taken by value, so appending to it leaves the caller's list alone.
std::vector<B> operator+(std::vector<B> a, const std::vector<B>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// "ts/points" per part, runs of equal parts as "ts/points*count".
template <class Part>
std::string describe(const std::vector<Part>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size();) {
    const std::string one = std::to_string(parts[i]->timestamp) + "/" + std::to_string(parts[i]->points.size());
    std::size_t run = 1;
    // Only neighbours are merged, so an equal part that turns up again later gets an entry of its
    // own and the order stays visible.
    while (i + run < parts.size() && parts[i + run]->timestamp == parts[i]->timestamp &&
           parts[i + run]->points.size() == parts[i]->points.size()) {
      ++run;
    }
    out += (out.empty() ? "" : ",") + one + (run > 1 ? "*" + std::to_string(run) : "");
    i += run;
  }
  return out;
}

struct Outcome {
  std::vector<std::string> frames;
  std::string open;
  AggregationState state;
};

// Passes every batch through one state and one open part list, so a table can switch rules in the
// middle of a frame. The aggregation functions return null while the frame stays open; otherwise
// they return the closed frame and leave the start of the next one in `parts`.
Outcome run_points(const std::vector<B>& batches, AggregationState state = {}) {
  Outcome out;
  PointParts parts = new_part_list<packet::SharedPoints>();
  for (const B& b : batches) {
    auto batch = batch_of<packet::Points>(b);
    Frame closed = b.rule == 'P' ? aggregate_points_parity(state, parts, batch)
                                 : aggregate_points_time(state, parts, batch, b.period);
    if (closed) {
      EXPECT_FALSE(closed->parts.empty()) << "an empty frame was published";
      out.frames.push_back(describe(closed->parts));
    }
  }
  out.open = describe(parts);
  out.state = state;
  return out;
}

struct Case {
  const char* name;
  std::vector<B> batches;
  std::vector<std::string> frames;
  std::string open;
  AggregationState state;
};

// Each case begins with a default state and an empty frame; the `state` in the table is the one
// expected after its last batch.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = run_points(c.batches);
    EXPECT_EQ(got.frames, c.frames);
    EXPECT_EQ(got.open, c.open);
    EXPECT_EQ(got.state.start_timestamp, c.state.start_timestamp);
    EXPECT_EQ(got.state.parity, c.state.parity);
  }
}

// With a delta of 0, the results of the time tables depend on the batch timestamps alone.
const std::vector<Pt> one{{0}};

TEST(TimeRule, ClosesOnlyPastThePeriod) {
  // The default period works out as 100000: from a start of 1000, 101000 still fits and 101001
  // does not. A start of 0 is replaced by the next batch, so 300001 is measured from 200000 and
  // closes the frame. At the extremes, -1 less the smallest value is exactly the largest signed
  // value and fits that period, while the largest less the smallest needs more than 63 bits and
  // must still count as past it.
  check({
      {"exactly the period stays in the frame", {{1000, one, 'T'}, {50000, one, 'T'}, {101000, one, 'T'}}, {},
       "1000/1,50000/1,101000/1", {1000, 0}},
      {"one unit past the period closes the frame",
       {{1000, one, 'T'}, {50000, one, 'T'}, {101000, one, 'T'}, {101001, one, 'T'}},
       {"1000/1,50000/1,101000/1"}, "101001/1", {101001, 0}},
      {"an older batch moves the start back and is appended", {{5000, one, 'T'}, {3000, one, 'T'}, {103000, one, 'T'}},
       {}, "5000/1,3000/1,103000/1", {3000, 0}},
      {"the period mode uses its own period", {{10, one, 'T', 5}, {15, one, 'T', 5}, {16, one, 'T', 5}}, {"10/1,15/1"},
       "16/1", {16, 0}},
      {"a start of 0 is taken as not started", {{0, one, 'T'}, {200000, one, 'T'}, {300001, one, 'T'}},
       {"0/1,200000/1"}, "300001/1", {300001, 0}},
      // A batch without points is a part like any other.
      {"a batch without points is appended", {{1000, one, 'T'}, {2000, {}, 'T'}, {3000, one, 'T'}}, {},
       "1000/1,2000/0,3000/1", {1000, 0}},
      {"a batch without points closes the frame", {{1000, one, 'T'}, {900000, {}, 'T'}, {1001, one, 'T'}},
       {"1000/1"}, "900000/0,1001/1", {1001, 0}},
      {"a batch without points starts the frame", {{5000, {}, 'T'}, {105001, one, 'T'}}, {"5000/0"}, "105001/1",
       {105001, 0}},
      // Differences that do not fit a signed 64-bit value are exact.
      {"the whole timestamp range exceeds a small period", {{kMin, one, 'T'}, {kMax, one, 'T'}},
       {std::to_string(kMin) + "/1"}, std::to_string(kMax) + "/1", {kMax, 0}},
      {"a difference of the largest signed period stays within it",
       {{kMin, one, 'T', std::uint64_t{kMax}}, {-1, one, 'T', std::uint64_t{kMax}}}, {},
       std::to_string(kMin) + "/1,-1/1", {kMin, 0}},
      {"a later batch far below an early start", {{kMax, one, 'T'}, {kMin + 1, one, 'T'}, {kMax, one, 'T'}},
       {std::to_string(kMax) + "/1," + std::to_string(kMin + 1) + "/1"}, std::to_string(kMax) + "/1", {kMax, 0}},
  });
}

// The period is compared as a signed value: from 2^63 on it is negative, so
// every batch lies past it and closes the frame before it.
TEST(TimeRule, APeriodBeyondTheSignedRangeClosesEveryFrame) {
  constexpr std::uint64_t kNegativeOne = ~0ull;
  constexpr std::uint64_t kSignedMin = 1ull << 63;
  // The first batch only starts a frame. In the first row the second batch lies 1 later, and 1
  // exceeds -1; in the second row the difference is 0, which still exceeds the smallest signed
  // value.
  check({
      {"period read as -1", {{1000, one, 'T', kNegativeOne}, {1001, one, 'T', kNegativeOne}}, {"1000/1"}, "1001/1",
       {1001, 0}},
      {"period read as the smallest signed value", {{1000, one, 'T', kSignedMin}, {1000, one, 'T', kSignedMin}},
       {"1000/1"}, "1000/1", {1000, 0}},
  });
}

TEST(TimeRule, AStandingClockClosesTheFrameAtThePartCap) {
  // Equal timestamps never pass the period, so only the part cap can close this frame. The batch
  // that finds it full goes into the next frame, unlike the parity limit, where the last batch
  // joins the frame it closes.
  const B still{5, one, 'T'};
  check({
      {"up to the cap nothing closes", repeat(still, kTimeRuleMaxParts), {},
       "5/1*" + std::to_string(kTimeRuleMaxParts), {5, 0}},
      {"the batch past the cap starts the next frame", repeat(still, kTimeRuleMaxParts + 1),
       {"5/1*" + std::to_string(kTimeRuleMaxParts)}, "5/1", {5, 0}},
  });
}

// The first and last points decide. A first point of the other parity closes the open frame and
// starts the next with the whole batch; a last point of the frame's parity appends the batch
// whole, even with a 4 in between; otherwise the batch is cut where the parity changes.
TEST(ParityRule, SplitsWhereTheParityChanges) {
  const std::vector<Pt> zeros{{0, 1}, {0, 1}};
  const std::vector<Pt> fours{{4, 1}, {4, 1}};
  // In the split at 200 the head's deltas 3 and 5 put the tail at 208; the tail's own 7 and 11 do
  // not count. Near the top of the range the largest value less 2, plus 5 and 5, would overflow
  // and stops at the largest value. While the start is 0 a parity change closes nothing, because
  // each batch sets the parity anew.
  check({
      {"the change splits the batch by its time deltas",
       {{100, zeros}, {200, {{0, 3}, {0, 5}, {4, 7}, {4, 11}}}}, {"100/2,200/2"}, "208/2", {208, 4}},
      {"the very first batch closes a frame of its head", {{200, {{0, 3}, {0, 5}, {4, 7}, {4, 11}}}}, {"200/2"},
       "208/2", {208, 4}},
      {"a last point of the frame's parity appends the batch whole", {{100, zeros}, {200, {{0}, {4}, {0}}}}, {},
       "100/2,200/3", {100, 0}},
      {"a first point of the other parity starts the next frame whole", {{100, zeros}, {200, fours}}, {"100/2"},
       "200/2", {200, 4}},
      {"the parity toggles back", {{100, zeros}, {200, fours}, {300, {{4, 2}, {0, 2}}}}, {"100/2", "200/2,300/1"},
       "302/1", {302, 0}},
      {"a start of 0 restarts the rule at every batch", {{0, fours}, {0, zeros}}, {}, "0/2*2", {0, 0}},
      {"a batch without points is skipped", {{100, zeros}, {150, {}}, {200, fours}}, {"100/2"}, "200/2", {200, 4}},
      {"the split start is held at the largest timestamp", {{kMax - 2, {{0, 5}, {0, 5}, {4, 0}}}},
       {std::to_string(kMax - 2) + "/2"}, std::to_string(kMax) + "/1", {kMax, 4}},
      {"a negative timestamp plus deltas", {{-10, {{0, 4}, {4, 0}}}}, {"-10/1"}, "-6/1", {-6, 4}},
  });
}

TEST(ParityRule, AFrameWithoutParityChangeHolds3073Parts) {
  // The timestamp must not be 0, since a start of 0 would restart the rule at each batch.
  const B same{100, {{0}}};
  const B other{200, {{4}}};
  // Closing at the limit leaves the state as it was, so start 100 and parity 0 are still expected
  // while the open list is empty.
  check({
      {"3072 parts stay open", repeat(same, 3072), {}, "100/1*3072", {100, 0}},
      {"the 3073rd closes the frame with itself", repeat(same, 3073), {"100/1*3073"}, "", {100, 0}},
      {"the next frame starts empty and fills again", repeat(same, 3073 * 2), {"100/1*3073", "100/1*3073"}, "",
       {100, 0}},
      // The frame after the limit is empty when the parity changes at once:
      // it is dropped, not published.
      {"an empty frame is dropped", repeat(same, 3073) + std::vector<B>{other}, {"100/1*3073"}, "200/1", {200, 4}},
  });
}

TEST(Aggregation, AModeChangeKeepsTheStateAndTheOpenFrame) {
  const std::vector<Pt> zeros{{0, 1}, {0, 1}};
  // In the first row the time rule measures from the parity rule's start of 100: 100050 is 99950
  // later and fits, 100101 is 100001 later and closes. In the second row the time rule leaves the
  // parity at 0 although its points carry 4, so the last batch is split: its first point joins the
  // two earlier parts and its second opens the next frame.
  check({
      {"parity, then time from the parity start",
       {{100, zeros}, {150, zeros}, {100050, zeros, 'T'}, {100101, zeros, 'T'}}, {"100/2,150/2,100050/2"},
       "100101/2", {100101, 0}},
      {"time, then parity with the time rule's start",
       {{1000, {{4}}, 'T'}, {2000, {{4}}, 'T'}, {3000, {{0}, {4}}}}, {"1000/1,2000/1,3000/1"}, "3000/1",
       {3000, 4}},
  });
}

// Points and raw points have separate open frames but one state, so a parity change seen in one
// stream affects how the other stream's next batch is judged.
TEST(Aggregation, PointAndRawPointBatchesShareStartAndParity) {
  AggregationState state;
  PointParts points = new_part_list<packet::SharedPoints>();
  RawPointParts raw = new_part_list<packet::SharedRawPoints>();
  EXPECT_FALSE(aggregate_points_parity(state, points, batch_of<packet::Points>({100, {{0}, {0}}})));
  // The raw batch finds the parity the point batch set, and moves it.
  auto closed = aggregate_raw_points_parity(state, raw, batch_of<packet::RawPoints>({200, {{0, 6}, {4}}}));
  ASSERT_TRUE(closed);
  EXPECT_EQ(describe(closed->parts), "200/1");
  EXPECT_EQ(state, (AggregationState{206, 4}));
  // The point batch of parity 0 now closes its frame with its earlier part.
  auto frame = aggregate_points_parity(state, points, batch_of<packet::Points>({300, {{0}}}));
  ASSERT_TRUE(frame);
  EXPECT_EQ(describe(frame->parts), "100/2");
  EXPECT_EQ(state, (AggregationState{300, 0}));
  // Raw time rule with the shared start.
  EXPECT_TRUE(aggregate_raw_points_time(state, raw, batch_of<packet::RawPoints>({100301, {{0}}}), 100000));
}

TEST(ParityRule, ASplitKeepsTheHeaderAndNeverChangesASharedBatch) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "batch held elsewhere too" : "batch held only by the aggregator");
    // Started with parity 0 and no open parts, so the closed frame consists of the head alone.
    AggregationState state{100, 0};
    RawPointParts parts = new_part_list<packet::SharedRawPoints>();
    auto batch = batch_of<packet::RawPoints>({500, {{0, 2}, {0, 3}, {4, 4}}});
    batch->has_sequence_id = true;
    // Taken before the batch is moved away, to tell later whether the head still uses the same
    // memory.
    const packet::RawPoint* storage = batch->points.data();
    packet::SharedRawPoints held = shared ? batch : nullptr;
    // Moving, here and into the call below, leaves no second owner behind in the test; a copy
    // would make the unshared case look shared.
    packet::SharedRawPoints sent = std::move(batch);
    auto closed = aggregate_raw_points_parity(state, parts, std::move(sent));
    ASSERT_TRUE(closed);
    ASSERT_EQ(closed->parts.size(), 1u);
    ASSERT_EQ(parts.size(), 1u);
    const auto& head = *closed->parts[0];
    const auto& tail = *parts[0];
    EXPECT_EQ(head.points.size(), 2u);
    EXPECT_EQ(tail.points.size(), 1u);
    EXPECT_EQ(tail.points[0].relative_timestamp, 4);
    for (const auto* piece : {&head, &tail}) {
      EXPECT_EQ(piece->handle, kHandle);
      EXPECT_EQ(piece->receive_time, 42);
      EXPECT_EQ(piece->sequence_id, 9u);
      EXPECT_TRUE(piece->has_sequence_id);
    }
    EXPECT_EQ(head.timestamp, 500);
    // The batch time 500 plus the head's deltas 2 and 3.
    EXPECT_EQ(tail.timestamp, 505);
    // The head keeps the batch's storage only when nobody else can see it.
    EXPECT_EQ(head.points.data() == storage, !shared);
    if (shared) {
      // The other holder must still see all three points, so the cut has to be made on a copy.
      EXPECT_EQ(held->points.size(), 3u);
    }
  }
}

}  // namespace
}  // namespace orvane::sensor
