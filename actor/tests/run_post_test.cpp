// Posting several messages at once to a recipient that takes them one by one:
// how many go, and what stays with the sender when the channel refuses.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane/actor/recipient.hpp"

namespace orvane {
namespace {

TEST(RunPostTest, TakesThePrefixThatFitsAndLeavesTheRestInPlace) {
  struct Case {
    const char* name;
    std::size_t already_queued;  // of a channel of 8
    bool closed;
    std::size_t taken;
    std::optional<bool> refused_closed;
  };
  const std::vector<Case> cases = {
      {"room for all", 0, false, 4, std::nullopt},
      {"room for two", 6, false, 2, false},
      {"full", 8, false, 0, false},
      {"closed", 0, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [recipient, reader] = Recipient<std::string>::create();
    std::optional<BoundedChannel<std::string>::Receiver> rx(std::move(reader));
    for (std::size_t i = 0; i < c.already_queued; ++i) ASSERT_TRUE(recipient.try_do_send("old").ok());
    if (c.closed) rx.reset();
    std::vector<std::string> items = {"a", "b", "c", "d"};
    const auto post = recipient.try_do_send_run(std::span<std::string>(items));
    EXPECT_EQ(post.taken, c.taken);
    EXPECT_EQ(post.closed, c.refused_closed);
    // The refused items are the sender's again, unchanged and in order.
    const std::vector<std::string> all = {"a", "b", "c", "d"};
    for (std::size_t i = post.taken; i < items.size(); ++i) EXPECT_EQ(items[i], all[i]);
    if (!rx) continue;
    std::vector<std::string> got;
    while (auto v = rx->try_recv()) {
      if (*v != "old") got.push_back(std::move(*v));
    }
    EXPECT_EQ(got, std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.taken)));
  }
}

}  // namespace
}  // namespace orvane
