// Entered spans and their fields on the lines written inside them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvane/logging/capture.hpp"
#include "orvane/logging/log.hpp"
#include "quiet_logging.hpp"

namespace orvane::log {
namespace {

using SpanTest = test_support::QuietLogging;

// Spans come from make_span(), are entered by a SpanGuard for as long as it lives, and appear on
// the lines written meanwhile, outermost first. The entered spans form a stack shared by the
// guards, which the tests watch through current_span() for its innermost entry and through the
// records of a CaptureSink for the whole of it. The filter has to be set before a span is made,
// because a span it rejects is null and adds nothing to any line. The sink has to exist before the
// lines it should receive.
std::vector<std::string> span_names(const Record& r) {
  std::vector<std::string> names;
  for (const auto& s : r.spans) names.push_back(s.name);
  return names;
}

TEST_F(SpanTest, LinesCarryTheEnteredSpansOutermostFirst) {
  // Step is a Trace span; under the default filter it would be null and missing from the "in step"
  // line.
  set_filter("trace");
  CaptureSink sink;
  const auto actor = make_span(Level::Error, "actor::actor", "Actor", {{"id", std::uint64_t{3}}, {"label", "sources"}});
  const auto step = make_span(Level::Trace, "sdk", "Step", {{"n", std::uint64_t{7}}});
  ORVANE_INFO("sdk", "before");
  {
    SpanGuard a(actor);
    ORVANE_INFO("sdk", "in actor");
    {
      SpanGuard s(step);
      ORVANE_INFO("sdk", "in step");
    }
    ORVANE_INFO("sdk", "back in actor");
  }
  ORVANE_INFO("sdk", "after");

  struct Expected {
    std::string text;
    std::vector<std::string> spans;
  };
  const Expected expected[] = {
      {"before", {}},
      {"in actor", {"Actor"}},
      {"in step", {"Actor", "Step"}},
      {"back in actor", {"Actor"}},
      {"after", {}},
  };
  const auto lines = sink.records();
  // Ends the test on a wrong count, since the loop and lines[2] below index by the expected
  // positions.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text, expected[i].text);
    EXPECT_EQ(span_names(lines[i]), expected[i].spans) << expected[i].text;
  }
  const auto& inner = lines[2];
  EXPECT_EQ(inner.spans[0].fields, (std::vector<Field>{{"id", std::uint64_t{3}}, {"label", "sources"}}));
  EXPECT_EQ(inner.spans[1].fields, (std::vector<Field>{{"n", std::uint64_t{7}}}));
}

// The record is built by hand, so neither filter nor sink is involved. A lookup takes the
// innermost span of the given name, here the Actor with id 4 and not the one with id 1. A field of
// the other type counts as absent and is not converted: "label" has no number and "id" has no
// text.
TEST_F(SpanTest, FieldLookups) {
  Record r;
  r.spans = {
      SpanRecord{"Actor", {{"id", std::uint64_t{1}}, {"label", "sdk"}}},
      SpanRecord{"Actor", {{"id", std::uint64_t{4}}, {"label", "sensors"}}},
      SpanRecord{"Scan", {{"iface", "lo"}}},
  };
  struct U64Case {
    std::string span, field;
    std::optional<std::uint64_t> value;
  };
  const U64Case u64_cases[] = {
      {"Actor", "id", 4},  // innermost of the same name
      {"Actor", "label", std::nullopt},
      {"Scan", "id", std::nullopt},
      {"Nothing", "id", std::nullopt},
  };
  for (const auto& c : u64_cases) EXPECT_EQ(field_u64(r, c.span, c.field), c.value) << c.span << '.' << c.field;

  struct StrCase {
    std::string span, field;
    std::optional<std::string> value;
  };
  const StrCase str_cases[] = {
      {"Actor", "label", "sensors"},
      {"Scan", "iface", "lo"},
      {"Actor", "id", std::nullopt},
      {"Scan", "label", std::nullopt},
  };
  for (const auto& c : str_cases) EXPECT_EQ(field_str(r, c.span, c.field), c.value) << c.span << '.' << c.field;
}

// Comparing references shows that the very same span is current, not an equal copy.
TEST_F(SpanTest, CurrentSpanFollowsTheGuards) {
  set_filter("trace");
  const auto outer = make_span(Level::Error, "t", "Outer", {});
  const auto inner = make_span(Level::Error, "t", "Inner", {});
  EXPECT_EQ(current_span(), nullptr);
  {
    SpanGuard o(outer);
    EXPECT_EQ(current_span(), outer);
    {
      SpanGuard i(inner);
      EXPECT_EQ(current_span(), inner);
      // A guard over null enters nothing and must also remove nothing when it ends. If it removed
      // an entry, outer would be gone along with inner at the check after this block.
      SpanGuard none(nullptr);
      EXPECT_EQ(current_span(), inner);
    }
    EXPECT_EQ(current_span(), outer);
  }
  EXPECT_EQ(current_span(), nullptr);
}

// A borrowed guard leaves the span's reference count alone, so whoever holds the reference must
// keep it until the guard has ended. Here the references are declared before the guards and
// therefore outlive them.
TEST_F(SpanTest, BorrowedGuardsEnterTheSpanWithoutTakingAReference) {
  set_filter("trace");
  CaptureSink sink;
  const auto outer = make_span(Level::Error, "t", "Outer", {});
  const auto inner = make_span(Level::Error, "t", "Inner", {{"n", std::uint64_t{2}}});
  const SpanRef none;
  {
    SpanGuard o(SpanGuard::Borrowed{outer});
    // Still 1 while the span is entered: the variable outer holds the only reference.
    EXPECT_EQ(outer.use_count(), 1);
    EXPECT_EQ(current_span(), outer);
    {
      SpanGuard i(SpanGuard::Borrowed{inner});
      SpanGuard n(SpanGuard::Borrowed{none});
      EXPECT_EQ(current_span(), inner);
      ORVANE_INFO("sdk", "inside");
    }
    EXPECT_EQ(current_span(), outer);
  }
  EXPECT_EQ(current_span(), nullptr);
  const auto lines = sink.records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(span_names(lines[0]), (std::vector<std::string>{"Outer", "Inner"}));
  EXPECT_EQ(lines[0].spans[1].fields, (std::vector<Field>{{"n", std::uint64_t{2}}}));
}

// The optionals allow the guards to end in a chosen order. With A and B entered, ending A's guard
// first must leave B current; simply removing the top entry would take B and leave A.
TEST_F(SpanTest, GuardsLeftOutOfOrderRemoveOnlyTheirOwnEntry) {
  set_filter("trace");
  const auto a = make_span(Level::Error, "t", "A", {});
  const auto b = make_span(Level::Error, "t", "B", {});
  {
    std::optional<SpanGuard> ga(std::in_place, a);
    std::optional<SpanGuard> gb(std::in_place, b);
    ga.reset();
    EXPECT_EQ(current_span(), b);
    gb.reset();
    EXPECT_EQ(current_span(), nullptr);
  }
  {
    // The same with one guard owning its reference and one borrowing.
    std::optional<SpanGuard> ga(std::in_place, SpanGuard::Borrowed{a});
    // Borrowed and owning entries share one stack, so leaving out of order has to work across both
    // kinds.
    std::optional<SpanGuard> gb(std::in_place, b);
    ga.reset();
    EXPECT_EQ(current_span(), b);
    gb.reset();
    EXPECT_EQ(current_span(), nullptr);
  }
}

// Deeper than the stack's inline room, twice (the second time after it went
// back from the heap), with guards left out of order on both sides of that room.
TEST_F(SpanTest, DeepNestingKeepsEveryEntryInOrder) {
  constexpr std::size_t kDepth = 40;
  set_filter("trace");
  CaptureSink sink;
  std::vector<SpanRef> spans;
  std::vector<std::string> all;
  for (std::size_t i = 0; i < kDepth; ++i) {
    all.push_back("S" + std::to_string(i));
    spans.push_back(make_span(Level::Error, "t", all.back(), {}));
  }
  for (int round = 0; round < 2; ++round) {
    // Sized up front and filled in place, so that no guard is moved while its span is entered.
    std::vector<std::optional<SpanGuard>> guards(kDepth);
    for (std::size_t i = 0; i < kDepth; ++i) guards[i].emplace(spans[i]);
    ORVANE_INFO("t", "deep");
    // Both entries lie below the top, so S39 stays current and the remaining 38 must keep their
    // order.
    guards[30].reset();
    guards[5].reset();
    EXPECT_EQ(current_span(), spans.back());
    ORVANE_INFO("t", "gaps");
    // Leaves from the innermost outwards. The index is compared before it is decreased, so the
    // loop ends at 0 without wrapping; resetting the emptied 30 and 5 again does nothing.
    for (std::size_t i = kDepth; i-- > 0;) guards[i].reset();
    EXPECT_EQ(current_span(), nullptr);
    ORVANE_INFO("t", "none");
  }
  std::vector<std::string> gaps = all;
  // The higher index goes first: erasing 5 first would move S30 to position 29.
  gaps.erase(gaps.begin() + 30);
  gaps.erase(gaps.begin() + 5);
  const auto lines = sink.records();
  // Three lines in each of two rounds, so a round's lines start at index 3 * round.
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t round = 0; round < 2; ++round) {
    EXPECT_EQ(span_names(lines[3 * round]), all);
    EXPECT_EQ(span_names(lines[3 * round + 1]), gaps);
    EXPECT_TRUE(lines[3 * round + 2].spans.empty());
  }
}

// "actor=off" covers actor::actor, so even an Error span is null there. The line goes to sdk,
// which info admits, and must still be written, only without spans.
TEST_F(SpanTest, ADisabledSpanLeavesLinesWithoutSpans) {
  set_filter("actor=off,info");
  CaptureSink sink;
  const auto span = make_span(Level::Error, "actor::actor", "Actor", {{"id", std::uint64_t{1}}});
  ASSERT_EQ(span, nullptr);
  {
    SpanGuard g(span);
    ORVANE_INFO("sdk", "line");
  }
  const auto lines = sink.records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].spans.empty());
}

// The level is Debug, so the filter has to be opened first or there would be no span to inspect.
TEST_F(SpanTest, SpanKeepsWhatItWasMadeWith) {
  set_filter("trace");
  const auto span = make_span(Level::Debug, "actor::context", "Actor", {{"id", std::uint64_t{9}}});
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(span->level(), Level::Debug);
  EXPECT_EQ(span->target(), "actor::context");
  EXPECT_EQ(span->name(), "Actor");
  EXPECT_EQ(span->fields(), (std::vector<Field>{{"id", std::uint64_t{9}}}));
}

}  // namespace
}  // namespace orvane::log
