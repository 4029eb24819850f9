// The handle of each configured source entry across updates, in the cases
// where matching by position goes wrong.
#include "io/source_entries.hpp"

#include <gtest/gtest.h>

namespace orvane::cffi {
namespace {

// Checks in two ways that handles stay with their source entries. The first test gives
// match_handles a table of configured sources, their previous handles and the handles running now,
// and compares the whole optional result. The second edits one SourceEntries step by step, so each
// block starts from the state that the block before it left.
SourceConfig net() { return NetworkSourceConfig{}; }
SourceConfig file(const char* path) {
  FileSourceConfig f;
  f.path = path;
  return f;
}

// In the network restart case 10 still runs, so a.pcap keeps it; 12 and 13 then go in order to the
// two entries left over, giving {12, 10, 13}.
TEST(MatchHandles, EachEntryKeepsOrGetsItsHandle) {
  using H = std::optional<std::uint64_t>;
  struct Case {
    const char* what;
    std::vector<SourceConfig> sources;
    EntryHandles previous;
    std::vector<std::uint64_t> running;
    // nullopt is not the same as an empty list: with nothing configured an empty EntryHandles is
    // the right answer, while a running count that differs from the entry count gives nullopt.
    std::optional<EntryHandles> expected;
  };
  const std::vector<Case> cases = {
      {"nothing configured", {}, {}, {}, EntryHandles{}},
      {"networking started", {net()}, {H{}}, {9}, EntryHandles{9}},
      {"a pcap behind the network entry", {net(), file("a.pcap")}, {H{5}, H{}}, {9, 10}, EntryHandles{9, 10}},
      // The network source restarts under a handle larger than the kept file's.
      {"network entry before a kept file, next update",
       {net(), file("a.pcap"), file("b.pcap")},
       {H{9}, H{10}, H{}},
       {10, 12, 13},
       EntryHandles{12, 10, 13}},
      {"an ended replay started again",
       {file("a.pcap"), file("b.pcap")},
       {H{10}, H{11}},
       {11, 14},
       EntryHandles{14, 11}},
      {"a file whose handle ran before, after the networking edit",
       {file("a.pcap"), net()},
       {H{10}, H{}},
       {10, 11},
       EntryHandles{10, 11}},
      {"a source missing from the core", {net(), file("a.pcap")}, {H{}, H{}}, {9}, std::nullopt},
      {"one running source too many", {file("a.pcap")}, {H{10}}, {10, 11}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_handles(c.sources, c.previous, c.running), c.expected) << c.what;
  }
}

TEST(SourceEntries, EditsKeepEachHandleWithItsEntry) {
  SourceEntries e;
  e.append(file("a.pcap"));
  e.append(net());
  e.append(file("b.pcap"));
  e.handles = {10, 11, 12};

  e.remove_network();
  ASSERT_EQ(e.sources.size(), 2u);
  EXPECT_EQ(e.handles, (EntryHandles{10, 12}));
  EXPECT_EQ(e.find_file("b.pcap"), 1u);
  EXPECT_EQ(e.find_handle(12), 1u);
  EXPECT_EQ(e.find_file("./b.pcap"), std::nullopt);  // another spelling is another path

  e.append(net());
  e.remove_at(0);
  // ASSERT rather than EXPECT, because sources[1] is indexed below.
  ASSERT_EQ(e.sources.size(), 2u);
  EXPECT_EQ(e.handles, (EntryHandles{12, std::nullopt}));
  EXPECT_TRUE(e.sources[1].is_network());

  e.remove_files();
  ASSERT_EQ(e.sources.size(), 1u);
  EXPECT_TRUE(e.sources[0].is_network());
  EXPECT_EQ(e.handles, (EntryHandles{std::nullopt}));
  EXPECT_EQ(e.find_handle(12), std::nullopt);
}

}  // namespace
}  // namespace orvane::cffi
