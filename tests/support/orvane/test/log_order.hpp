// Checks on the order of captured log lines, for tests that follow an actor's
// start and stop through what it logs.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/logging/capture.hpp"

namespace orvane::test {

/// Each of `texts` was logged into `capture`, in this order (other lines may come between).
inline void expect_logged_in_order(const log::CaptureSink& capture, const std::vector<std::string>& texts) {
  const auto records = capture.records();
  auto from = records.begin();
  for (const auto& text : texts) {
    auto it = std::find_if(from, records.end(), [&](const log::Record& r) { return r.text == text; });
    EXPECT_NE(it, records.end()) << "\"" << text << "\" missing or out of order";
    if (it == records.end()) return;
    from = it + 1;
  }
}

}  // namespace orvane::test
