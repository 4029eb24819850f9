/*
 * Exercises the per-sensor table that remembers the last sequence id and timestamp, from which
 * gaps and time deltas are derived. Noting an id may leave a gap pending, and taking it clears it,
 * so the tests take after the notes they examine. Advancing also returns the time since the
 * sensor's previous packet, clamped to 16 bits. The last test checks that copied and moved tables
 * share no entries.
 */
#include <gtest/gtest.h>

#include <limits>

#include <orvane/packet/sequence.hpp>

namespace orvane::packet {
namespace {

// The successor is computed modulo 2^32, so 4294967295 followed by 0 is consecutive. A repeated id
// is not, and is reported as a gap from 7 to 7.
TEST(SequenceTable, ReportsGapsOnlyBetweenNonConsecutiveIds) {
  const struct {
    std::uint32_t first, second;
    std::optional<SequenceGap> gap;
  } cases[] = {
      {7, 8, std::nullopt},
      {7, 9, SequenceGap{7, 9}},
      {7, 7, SequenceGap{7, 7}},
      {4294967295u, 0, std::nullopt},
      {0, 4294967295u, SequenceGap{0, 4294967295u}},
  };
  for (const auto& c : cases) {
    SequenceTable table;
    table.note_sequence(1, c.first);
    EXPECT_EQ(table.take_gap(), std::nullopt) << "a sensor's first packet never reports";
    table.note_sequence(1, c.second);
    EXPECT_EQ(table.take_gap(), c.gap) << c.first << " then " << c.second;
    EXPECT_EQ(table.take_gap(), std::nullopt) << "a gap is reported once";
  }
}

TEST(SequenceTable, SensorsAreTrackedApart) {
  SequenceTable table;
  table.note_sequence(1, 10);
  table.note_sequence(2, 50);
  table.note_sequence(1, 11);
  EXPECT_EQ(table.take_gap(), std::nullopt);
  table.note_sequence(2, 52);
  EXPECT_EQ(table.take_gap(), (SequenceGap{50, 52}));
}

// The delta saturates at both ends: 70000 becomes 65535 and a step back becomes 0. The min and max
// pairs differ by more than a signed 64-bit value can hold, so a plain subtraction would overflow.
TEST(SequenceTable, TimeDeltaSincePreviousPacket) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::int64_t before, now;
    std::uint16_t delta;
  } cases[] = {
      {1000, 1100, 100},
      {1000, 71000, 65535},
      {1000, 1000, 0},
      // Backwards in time: clamped at 0 instead of wrapping to a large value.
      {1000, 900, 0},
      {1000, 1000 - 65536, 0},
      {min, max, 65535},
      {max, min, 0},
  };
  for (const auto& c : cases) {
    SequenceTable table;
    EXPECT_EQ(table.advance(9, c.before, 1), 0) << "first packet";
    EXPECT_EQ(table.advance(9, c.now, 2), c.delta) << c.before << " -> " << c.now;
    // The free function takes the newer time first, the reverse of the order in which the table
    // sees them.
    EXPECT_EQ(clamped_time_delta(c.now, c.before), c.delta);
  }
}

// Noting an id without a time still creates the entry, with timestamp 0. The next advance measures
// from there, so time 500 gives 500 and not the 0 of a first packet.
TEST(SequenceTable, StandardLayoutEntriesStartAtTimestampZero) {
  SequenceTable table;
  table.note_sequence(3, 1);
  ASSERT_NE(table.find(3), nullptr);
  EXPECT_EQ(table.find(3)->timestamp, 0);
  EXPECT_EQ(table.advance(3, 500, 2), 500);
}

}  // namespace
TEST(SequenceTable, CopiesAndMovesTrackOnTheirOwn) {
  constexpr std::uint64_t A = 7;
  SequenceTable table;
  table.note_sequence(A, 1);
  SequenceTable copy = table;
  copy.note_sequence(A, 2);
  EXPECT_FALSE(copy.take_gap());
  // The copy's packet is not the original's.
  table.note_sequence(A, 5);
  // Had the copy shared its entry, the last id would be 2 and the gap would start there.
  EXPECT_EQ(table.take_gap(), (SequenceGap{1, 5}));
  ASSERT_NE(copy.find(A), nullptr);
  EXPECT_EQ(copy.find(A)->sequence_id, 2u);

  SequenceTable moved = std::move(table);
  moved.note_sequence(A, 6);
  EXPECT_FALSE(moved.take_gap());
  // A table used again after it was moved from never reaches the entries
  // it gave away.
  table.note_sequence(A, 1);
  EXPECT_EQ(moved.find(A)->sequence_id, 6u);
  // Assignment must replace the copy's old entry: its last id goes from 2 to 6, so noting 9
  // reports 6 to 9.
  copy = moved;
  copy.note_sequence(A, 9);
  EXPECT_EQ(copy.take_gap(), (SequenceGap{6, 9}));
  EXPECT_EQ(moved.find(A)->sequence_id, 6u);
}

}  // namespace orvane::packet
